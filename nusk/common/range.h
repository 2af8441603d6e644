// Client numbers and the half-open intervals that groups are made of.
#pragma once

class Stream;

/// A client's number, 0 to the number of clients - 1.
typedef int ClientId;

/// The half-open interval [first, last) of client numbers. A range kept in a
/// group is never empty.
class Range {
public:
  int first;
  int last;

  Range() : first(0), last(0) {}
  Range(int _first, int _last) : first(_first), last(_last) {}

  int begin() const { return first; }
  int end() const { return last; }

  bool operator==(const Range& r) const { return first == r.first && last == r.last; }
  bool operator!=(const Range& r) const { return !(*this == r); }

  bool Intersects(Range r) const;
  bool Touches(Range r) const;
  bool IsBefore(Range r) const { return last <= r.first; }
  bool IsAfter(Range r) const { return first >= r.last; }
  bool Contains(Range r) const { return first <= r.first && r.last <= last; }
  bool Splits(Range r) const { return r.first < first && last < r.last; }
  Range Union(Range r) const;
  Range Difference(Range r) const;

  /// Prints "first" for one member, else "first:last-1", on standard output.
  void Show() const;
};

/// Wire form: first, then last, each as an int.
Stream& operator<<(Stream& stream, Range& range);
Stream& operator>>(Stream& stream, Range& range);
