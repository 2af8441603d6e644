// The console program's terminal. It lives in the program, not in the
// library, so that only the console switches its terminal: it is built before
// main (the terminal is set up even when the console only prints its usage)
// and restores the terminal when the program ends normally.
#include "term.h"

Term term;
