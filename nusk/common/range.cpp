/*
 * Does interval arithmetic on ranges that include first but not last, so 2 to 5 holds 2, 3 and 4.
 */
#include "range.h"

#include <algorithm>
#include <cassert>
#include <cstdio>

#include "stream.h"

bool Range::Intersects(Range r) const {
  return (first <= r.first && r.first < last) || (first < r.last && r.last <= last) ||
         Contains(r) || r.Contains(*this);
}

// Ranges that merely meet count here: 0 to 2 and 2 to 4 touch but do not intersect.
bool Range::Touches(Range r) const {
  return (first <= r.first && r.first <= last) || (first <= r.last && r.last <= last) ||
         Contains(r) || r.Contains(*this);
}

Range Range::Union(Range r) const {
  assert(this->Touches(r));
  return Range(std::min(first, r.first), std::max(last, r.last));
}

Range Range::Difference(Range r) const {
  // Either would leave two pieces or none, which one range cannot hold.
  assert(!r.Splits(*this));
  assert(!r.Contains(*this));
  if (!Intersects(r))
    return *this;
  // Taking 3 to 6 from 1 to 5 leaves 1 to 3; taking 0 to 3 leaves 3 to 5.
  if (first < r.first)
    return Range(first, r.first);
  return Range(r.last, last);
}

void Range::Show() const {
  // Shows the last member itself: 2 to 5 prints as 2:4.
  if (last - first == 1)
    printf("%d", first);
  else
    printf("%d%c%d", first, ':', last - 1);
}

Stream& operator<<(Stream& stream, Range& range) { return stream << range.first << range.last; }

Stream& operator>>(Stream& stream, Range& range) { return stream >> range.first >> range.last; }
