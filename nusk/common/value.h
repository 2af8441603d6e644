// Value: one small value of the kinds a command line or an Error carries.
#pragma once

#include <cstdio>

/// Holds one of a FILE*, a char*, an int or a bool. The stored kind is not
/// recorded: the reader converts to the kind its table row says was stored.
class Value {
public:
  union {
    FILE* file;
    char* string;
    int integer;
    bool boolean;
  } value;

  Value() { value.file = nullptr; }
  Value(FILE* v) { *this = v; }
  Value(char* v) { *this = v; }
  Value(int v) { *this = v; }
  Value(bool v) { *this = v; }

  // The whole union is cleared first, so a narrower kind reads back the
  // same whatever was stored before.
  Value& operator=(FILE* v)
  {
    value.file = v;
    return *this;
  }
  Value& operator=(char* v)
  {
    value.string = v;
    return *this;
  }
  Value& operator=(int v)
  {
    value.file = nullptr;
    value.integer = v;
    return *this;
  }
  Value& operator=(bool v)
  {
    value.file = nullptr;
    value.boolean = v;
    return *this;
  }

  operator FILE*() const { return value.file; }
  operator char*() const { return value.string; }
  operator int() const { return value.integer; }
  operator bool() const { return value.boolean; }
};
