// Size readers shared by the launcher's flag parser and the daemon's node
// limits: a plain decimal number, or digits with a unit letter (K, M and
// for 64 bits G) and an optional trailing B. Kept apart from the parser so
// the daemon links them without the launcher's catalog.
#include <cctype>
#include <cerrno>
#include <cstdint>

#include "pm_common_args.h"

void uppers(char* text)
{
  for (; *text != '\0'; ++text)
    *text = static_cast<char>(toupper(static_cast<unsigned char>(*text)));
}

namespace {

bool digits_only(const char* text)
{
  for (; *text != '\0'; ++text)
    if (*text < '0' || *text > '9')
      return false;
  return true;
}

// Digits into n, false on overflow of limit.
bool read_digits(const char*& p, uint64_t limit, uint64_t& n)
{
  n = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    const uint64_t d = static_cast<uint64_t>(*p - '0');
    if (n > (limit - d) / 10)
      return false;
    n = n * 10 + d;
  }
  return true;
}

// "[+]digits<unit>[B]" after upper-casing: the number and the unit, or
// false for any other form. too_big is set when the digits overflow 32 bits.
bool read_unit_form(char* text, const char* units, uint64_t& n, char& unit, bool& too_big)
{
  uppers(text);
  const char* p = text;
  if (*p == '+')
    ++p;
  if (*p < '0' || *p > '9')
    return false;
  const char* digits = p;
  too_big = !read_digits(p, INT32_MAX, n);
  if (too_big)
    while (*p >= '0' && *p <= '9')
      ++p;
  if (p == digits || *p == '\0')
    return false;
  unit = *p++;
  bool known = false;
  for (const char* u = units; *u != '\0'; ++u)
    known = known || *u == unit;
  if (!known)
    return false;
  if (*p == 'B')
    ++p;
  return *p == '\0';
}

} // namespace

PmSizeClass pm_size_class(char* text, int32_t* value)
{
  uint64_t n = 0;
  if (digits_only(text)) {
    const char* p = text;
    if (!read_digits(p, INT32_MAX, n)) {
      *value = 0;
      return PM_SIZE_OVERFLOW;
    }
    *value = static_cast<int32_t>(n);
    return PM_SIZE_OK;
  }
  *value = 0;
  char unit = 0;
  bool too_big = false;
  if (!read_unit_form(text, "KM", n, unit, too_big))
    return PM_SIZE_MALFORMED;
  const uint64_t most = unit == 'K' ? 4194304 : 4096;
  const uint64_t scale = unit == 'K' ? 1024 : 1048576;
  // Products from 2^31 on would wrap to negative values in the 32-bit
  // result (-1 is the "default" of several settings), so they are refused
  // along with those of 2^32 and more.
  if (too_big || n < 1 || n > most || n * scale > INT32_MAX)
    return PM_SIZE_OUT_OF_RANGE;
  *value = static_cast<int32_t>(n * scale);
  return PM_SIZE_OK;
}

int pm_atoi(char* text, int32_t* value)
{
  switch (pm_size_class(text, value)) {
  case PM_SIZE_OK:
    return 0;
  case PM_SIZE_OVERFLOW:
    return ERANGE;
  default:
    return 1;
  }
}

int pm_atoll(char* text, int64_t* value)
{
  uint64_t n = 0;
  if (digits_only(text)) {
    const char* p = text;
    if (!read_digits(p, INT64_MAX, n))
      return ERANGE;
    *value = static_cast<int64_t>(n);
    return 0;
  }
  char unit = 0;
  bool too_big = false;
  if (!read_unit_form(text, "KMG", n, unit, too_big) || too_big)
    return 1;
  const int64_t scale = unit == 'K' ? 1024 : unit == 'M' ? 1048576 : 1073741824;
  *value = static_cast<int64_t>(n) * scale;
  return 0;
}
