// The rows of the launcher's flags and MP_ variables.
//
// One row per flag (in the order of the flag table) and one per variable
// that has no flag; each row says how its value is read from the command
// line and from the environment, what it sets, which message a bad value
// gets and what is exported. pm_env_order lists the rows the environment
// pass reads, in its order (MP_PRIORITY_LOG is read twice). The few values
// that are lists or sizes go through the special handler named in the row.
#pragma once

#include <climits>
#include <cstdint>

#include "pm_common_args.h"

enum PmArgKind : uint8_t {
  PM_K_INT,     // integer [lo, hi]
  PM_K_BOOL,    // yes/no
  PM_K_TEXT,    // text; with keywords: expected values, else the message (the value stays)
  PM_K_KEYWORD, // one of the keywords, any case; with PM_R_NUMBER also an integer [lo, hi]
  PM_K_LETTER,  // judged by its first letter, any case
  PM_K_SWALLOW, // takes its word and does nothing
  PM_K_SPECIAL, // the row's handler
};

// What a flag puts into the environment under its variable.
enum PmExport : uint8_t {
  PM_X_NONE,
  PM_X_VALID,        // the text as given, when valid
  PM_X_ALWAYS,       // the text as given, also when invalid
  PM_X_UPPER_VALID,  // upper-cased, when valid
  PM_X_UPPER_ALWAYS, // upper-cased, also when invalid
  PM_X_YESNO,        // "YES" or "NO", when valid
};

// The texts a message gets.
enum PmMsgArgs : uint8_t {
  PM_MA_NONE,          // no arguments
  PM_MA_VALUE,         // the value
  PM_MA_NAME,          // the flag as typed, or the variable
  PM_MA_NAME_VALUE,    // the flag or the variable, then the value
  PM_MA_LITERAL_VALUE, // the row's literal text, then the value
};

struct PmMsg {
  int16_t number; // 0: none
  uint8_t severity;
  PmMsgArgs args;
  const char* literal;
};

// Row bits.
enum : uint16_t {
  PM_R_ENV_UNLESS_GIVEN = 1 << 0, // the environment pass reads it unless the flag was given
  PM_R_ENV_ALWAYS = 1 << 1,       // ... always, also what the flag exported
  PM_R_NOT_IN_TASK = 1 << 2,      // the environment pass skips it in a task
  PM_R_ENV_UPPER = 1 << 3,        // the variable's value is upper-cased in place
  PM_R_EMPTY_UNSET = 1 << 4,      // an empty variable counts as unset
  PM_R_NUMBER = 1 << 5,           // a keyword row also takes an integer [lo, hi]
  PM_R_FATAL = 1 << 6,            // a bad flag value ends the parse at once
  PM_R_NULL_NONE = 1 << 7,        // "NULL" means none
  PM_R_EMPTY_NONE = 1 << 8,       // "" means none
  PM_R_ENV_NONE = 1 << 9,         // the none rules hold for the variable too
};

struct PmKeyword {
  const char* word;
  int value;
};

struct PmArgRow;

// A value on its way through a row.
struct PmArgUse {
  const char* name; // the flag as typed, or the variable
  char* value;      // the value word, or the variable's value in the environment
  bool env;
  // The command line, so that list values can take further words; null
  // for the environment pass.
  char** argv;
  int* position;
  int* left;
  int* last;
  int remove;
  int errors = 0; // messages of severity 2 printed
  bool fatal = false;
};

using PmHandler = void (*)(const PmArgRow& row, PmArgUse& use);

struct PmArgRow {
  const char* flag = nullptr;  // "-procs"; null for a variable without a flag
  const char* alias = nullptr; // a second name of the flag
  const char* var = nullptr;   // "MP_PROCS"; null for a flag without a variable
  PmArgKind kind = PM_K_TEXT;
  int32_t lo = 0, hi = INT_MAX;
  const PmKeyword* keywords = nullptr;
  int nkeywords = 0;
  int* setting = nullptr;
  char** text = nullptr; // a text setting (a heap copy)
  int* given = nullptr;  // set whenever the flag or the variable is met
  PmMsg flag_msg{};
  PmMsg env_msg{};
  PmExport exported = PM_X_NONE;
  uint16_t bits = 0;
  int16_t task_warning = 0;         // the warning that refuses the flag in a task
  const char* unset_export = nullptr; // exported when the variable is unset
  PmHandler special = nullptr;
};

extern const PmArgRow* const pm_arg_rows;
extern const int pm_arg_row_count;
// Indexes into pm_arg_rows, in the order of the environment pass.
extern const int* const pm_env_order;
extern const int pm_env_order_count;

// ---- Helpers the handlers share with the parser ----
// Prints m with the texts its argument style names (value for the value),
// and counts an error when its severity is 2.
void pm_args_say(const PmMsg& m, PmArgUse& u, const char* value);
// The message of the row for this use (flag or variable).
const PmMsg& pm_args_msg(const PmArgRow& r, const PmArgUse& u);
// Integer form only (optional sign, digits, no 32-bit overflow).
bool pm_int_form(const char* text, int* value);
// The next word of the command line, or null; and taking it (removed or
// stepped over like a value word).
char* pm_args_peek(PmArgUse& u);
char* pm_args_take(PmArgUse& u);
