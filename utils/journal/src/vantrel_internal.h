// Helpers shared by the journal core and the file journal, not exported.
#ifndef ZU_JOURNAL_VANTREL_INTERNAL_H
#define ZU_JOURNAL_VANTREL_INTERNAL_H

// Reads a whole number (strtol base 0, the whole text consumed, so an empty
// text is 0) from the environment; 1 on success, 0 when unset or not a number.
int zu_journal_get_numeric_variable(const char* name, long* value);

#endif
