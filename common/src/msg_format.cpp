/*
 * Formats a printf-style text from typed arguments without handing the whole text to printf.
 * msg_format first has msg_text_kinds walk the text and list the argument kinds it needs, and
 * compares that list with the arguments. Only then does it walk the text again, cutting out one
 * conversion at a time with parse_conv and printing it through append_int or append_other. Both
 * walks rely on parse_conv, so they agree on where each conversion ends. The functions share no
 * state, and output reaches the caller in one step at the end.
 */
#include "msg_format.h"

#include <cstdio>
#include <cstring>

namespace {

enum class Len { none, hh, h, l, ll, j, z, t, L };

// One parsed conversion. The length modifier and the letter are kept out of spec, because the
// append functions add their own: "%-5ld" gives spec "%-5", len l and conv 'd'.
struct Conv {
  std::string spec; // the conversion as printf sees it, '*' already taken
  char conv = 0;
  Len len = Len::none;
  int stars = 0;    // how many '*' (each takes an integer argument)
  size_t end = 0;   // index after the conversion
};

// Parses the conversion that starts at text[i] == '%'.
bool parse_conv(const char* text, size_t i, Conv& c)
{
  size_t p = i + 1;
  c.spec.assign(1, '%');
  // The test for the end of the text must come first, since strchr also finds the terminating NUL
  // of its list.
  while (text[p] != '\0' && strchr("-+ #0'", text[p]) != nullptr)
    c.spec += text[p++];
  if (text[p] == '*') {
    ++c.stars;
    c.spec += '*';
    ++p;
  } else {
    while (text[p] >= '0' && text[p] <= '9')
      c.spec += text[p++];
    if (text[p] == '$')
      return false; // positional arguments are not supported
  }
  // A '.' without digits is kept as it stands; printf reads it as precision 0.
  if (text[p] == '.') {
    c.spec += text[p++];
    if (text[p] == '*') {
      ++c.stars;
      c.spec += '*';
      ++p;
    } else {
      while (text[p] >= '0' && text[p] <= '9')
        c.spec += text[p++];
    }
  }
  switch (text[p]) {
  case 'h':
    if (text[p + 1] == 'h') {
      c.len = Len::hh;
      p += 2;
    } else {
      c.len = Len::h;
      ++p;
    }
    break;
  case 'l':
    if (text[p + 1] == 'l') {
      c.len = Len::ll;
      p += 2;
    } else {
      c.len = Len::l;
      ++p;
    }
    break;
  case 'q':
    c.len = Len::ll;
    ++p;
    break;
  case 'j':
    c.len = Len::j;
    ++p;
    break;
  case 'z':
    c.len = Len::z;
    ++p;
    break;
  case 't':
    c.len = Len::t;
    ++p;
    break;
  case 'L':
    c.len = Len::L;
    ++p;
    break;
  default:
    break;
  }
  const char conv = text[p];
  // Letters outside the list, such as 'n' and 'p', stop here, and so does a text that ends inside
  // a conversion.
  if (conv == '\0' || strchr("diuxXocseEfFgGaA", conv) == nullptr)
    return false;
  const bool is_int = strchr("diuxXoc", conv) != nullptr;
  const bool is_float = strchr("eEfFgGaA", conv) != nullptr;
  if (conv == 's' && c.len != Len::none)
    return false; // wide strings are not ours
  if (conv == 'c' && c.len != Len::none)
    return false;
  // "%lf" is accepted and means the same as "%f" to printf.
  if (is_float && c.len != Len::none && c.len != Len::L && c.len != Len::l)
    return false;
  if (is_int && c.len == Len::L)
    return false;
  c.conv = conv;
  c.end = p + 1;
  return true;
}

char kind_of_conv(char conv)
{
  if (conv == 's')
    return 's';
  if (strchr("eEfFgGaA", conv) != nullptr)
    return 'f';
  return 'd';
}

// Prints v as the type the conversion names, narrowing it first as printf would: "%hhd" with 300
// prints 44, and "%hhu" with -1 prints 255.
void append_int(std::string& out, const Conv& c, const int* star, long long v)
{
  // Build the final spec with the right length modifier for the cast.
  std::string s = c.spec;
  const bool sign = c.conv == 'd' || c.conv == 'i';
  char buf[128];
  // Generic, so that snprintf receives exactly the type that the modifier and letter announce.
  // Star values go before the value, in the order the text uses them.
  auto put = [&](auto value, const char* mod) {
    std::string f = s + mod + c.conv;
    int n;
    if (c.stars == 2)
      n = snprintf(buf, sizeof buf, f.c_str(), star[0], star[1], value);
    else if (c.stars == 1)
      n = snprintf(buf, sizeof buf, f.c_str(), star[0], value);
    else
      n = snprintf(buf, sizeof buf, f.c_str(), value);
    if (n < 0)
      return;
    // n excludes the NUL, so a result of 128 characters no longer fits buf and is printed again
    // into a string of n + 1.
    if (static_cast<size_t>(n) < sizeof buf) {
      out.append(buf, static_cast<size_t>(n));
    } else {
      std::string big(static_cast<size_t>(n) + 1, '\0');
      if (c.stars == 2)
        snprintf(big.data(), big.size(), f.c_str(), star[0], star[1], value);
      else if (c.stars == 1)
        snprintf(big.data(), big.size(), f.c_str(), star[0], value);
      else
        snprintf(big.data(), big.size(), f.c_str(), value);
      out.append(big.data(), static_cast<size_t>(n));
    }
  };
  if (c.conv == 'c') {
    put(static_cast<int>(v), "");
    return;
  }
  switch (c.len) {
  case Len::hh:
    sign ? put(static_cast<int>(static_cast<signed char>(v)), "")
         : put(static_cast<unsigned>(static_cast<unsigned char>(v)), "");
    break;
  case Len::h:
    sign ? put(static_cast<int>(static_cast<short>(v)), "")
         : put(static_cast<unsigned>(static_cast<unsigned short>(v)), "");
    break;
  case Len::none:
    sign ? put(static_cast<int>(v), "") : put(static_cast<unsigned>(v), "");
    break;
  // The modifiers l, ll, j, z and t all end here, because v is a long long whatever the text says.
  default:
    sign ? put(static_cast<long long>(v), "ll") : put(static_cast<unsigned long long>(v), "ll");
    break;
  }
}

// Prints a text or floating value. mod has to match V: "L" goes with long double, "" with the
// others.
template <class V>
void append_other(std::string& out, const Conv& c, const int* star, const char* mod, V value)
{
  std::string f = c.spec + mod + c.conv;
  auto run = [&](char* b, size_t n) {
    if (c.stars == 2)
      return snprintf(b, n, f.c_str(), star[0], star[1], value);
    if (c.stars == 1)
      return snprintf(b, n, f.c_str(), star[0], value);
    return snprintf(b, n, f.c_str(), value);
  };
  char buf[256];
  int n = run(buf, sizeof buf);
  if (n < 0)
    return;
  if (static_cast<size_t>(n) < sizeof buf) {
    out.append(buf, static_cast<size_t>(n));
    return;
  }
  std::string big(static_cast<size_t>(n) + 1, '\0');
  run(big.data(), big.size());
  out.append(big.data(), static_cast<size_t>(n));
}

} // namespace

bool msg_text_kinds(const char* text, std::string& kinds)
{
  kinds.clear();
  for (size_t i = 0; text[i] != '\0'; ++i) {
    if (text[i] != '%')
      continue;
    // "%%" takes no argument; i moves to the second '%' and the loop steps past it.
    if (text[i + 1] == '%') {
      ++i;
      continue;
    }
    Conv c;
    if (!parse_conv(text, i, c))
      return false;
    // Star arguments come before the value, so "%*.*f" adds "ddf".
    kinds.append(static_cast<size_t>(c.stars), 'd');
    kinds += kind_of_conv(c.conv);
    i = c.end - 1;
  }
  return true;
}

bool msg_format(const char* text, const MsgArg* args, int nargs, std::string& out)
{
  std::string kinds;
  if (text == nullptr || !msg_text_kinds(text, kinds))
    return false;
  if (kinds.size() != static_cast<size_t>(nargs))
    return false;
  // The later walk reads args without further checks, so each kind must match here first.
  for (int a = 0; a < nargs; ++a)
    if (args[a].kind != kinds[static_cast<size_t>(a)])
      return false;

  std::string result;
  int a = 0;
  size_t i = 0;
  while (text[i] != '\0') {
    const char* pct = strchr(text + i, '%');
    if (pct == nullptr) {
      result.append(text + i);
      break;
    }
    result.append(text + i, static_cast<size_t>(pct - (text + i)));
    i = static_cast<size_t>(pct - text);
    if (text[i + 1] == '%') {
      result += '%';
      i += 2;
      continue;
    }
    Conv c;
    // The result can be ignored: msg_text_kinds has already accepted this same text.
    parse_conv(text, i, c);
    int star[2] = {0, 0};
    for (int s = 0; s < c.stars; ++s)
      star[s] = static_cast<int>(args[a++].i);
    const MsgArg& v = args[a++];
    switch (kind_of_conv(c.conv)) {
    case 'd':
      append_int(result, c, star, v.i);
      break;
    case 's':
      append_other(result, c, star, "", v.s);
      break;
    default:
      if (c.len == Len::L)
        append_other(result, c, star, "L", static_cast<long double>(v.f));
      else
        append_other(result, c, star, "", v.f);
      break;
    }
    i = c.end;
  }
  // Appending only now keeps out unchanged on every refusal above.
  out += result;
  return true;
}
