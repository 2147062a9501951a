import hashlib,sys,xml.etree.ElementTree as E
r=E.parse(sys.argv[1]).getroot()
for rid in r.findall('rid'):
  for k in rid.findall('ca-keys/key'):
    h=lambda n:bytes.fromhex(k.find(n).text.strip())
    d=bytes.fromhex(rid.get('code'))+h('public-key-index')+h('public-key-modulus')+h('public-key-exponent')
    print(hashlib.sha1(d).hexdigest())
