/*
 * Implements client sets as lists of half-open ranges, and the named lookup over them. Add and
 * Delete search forward from a given position and return one from which a search for a higher
 * range can go on, so applying a whole group is a single forward walk. That relies on ranges in
 * ascending order, in the list and in the group applied. Both calls can move the vector's storage,
 * so only the returned position may be used afterwards.
 */
#include "group.h"

#include <cassert>
#include <climits>
#include <cstdio>

#include "message.h"
#include "stream.h"

Group::Group(Range r) {
  // An empty range is dropped, since begin() and the iterator take each stored range to have a
  // member.
  if (r.first < r.last)
    rangeList.push_back(r);
}

bool Group::HasMember(int clientId) const {
  for (const Range& r : rangeList)
    if (r.first <= clientId && clientId < r.last)
      return true;
  return false;
}

int Group::Index(int clientId) const {
  int index = 0;
  for (const Range& r : rangeList) {
    // Ranges wholly below the client add their size: in [0,3) [5,8), client 6 has index 3 + 6 - 5
    // = 4.
    if (r.last <= clientId) {
      index += r.last - r.first;
      continue;
    }
    if (r.first <= clientId)
      return index + clientId - r.first;
    break;
  }
  assert(!"Should have found index");
  return -1;
}

range_iterator Group::Add(ClientId clientId) { return Add(Range(clientId, clientId + 1)); }

range_iterator Group::Add(Range r) { return Add(r, rangeList.begin()); }

range_iterator Group::Add(Range r, range_iterator range) {
  if (r.first >= r.last)
    return range;
  // A range beyond the last one is appended without a search, which keeps adding in ascending
  // order cheap.
  if (!rangeList.empty() && !r.Touches(rangeList.back()) && !r.IsBefore(rangeList.back())) {
    rangeList.push_back(r);
    return rangeList.end() - 1;
  }
  range_iterator found = range;
  while (found != rangeList.end() && !r.Touches(*found) && !r.IsBefore(*found))
    ++found;
  if (found == rangeList.end()) {
    rangeList.push_back(r);
    return rangeList.end() - 1;
  }
  if (!r.Touches(*found))
    return rangeList.insert(found, r);
  *found = found->Union(r);
  // The grown range may now reach its successors, so they are absorbed until one stays apart:
  // adding [2,8) to [0,2) [4,6) [8,9) leaves [0,9).
  range_iterator next = found + 1;
  while (next != rangeList.end() && next->Touches(*found)) {
    *found = found->Union(*next);
    next = rangeList.erase(next);
    found = next - 1;
  }
  return found;
}

void Group::Add(const Group& g) {
  // Adding a group to itself must not walk the list it grows.
  const RangeList ranges = g.rangeList;
  range_iterator position = rangeList.begin();
  for (const Range& r : ranges)
    position = Add(r, position);
}

range_iterator Group::Delete(Range r) { return Delete(r, rangeList.begin()); }

range_iterator Group::Delete(Range r, range_iterator range) {
  if (r.first >= r.last)
    return range;
  range_iterator found = range;
  while (found != rangeList.end() && !r.Intersects(*found) && !r.IsBefore(*found))
    ++found;
  if (found == rangeList.end() || !r.Intersects(*found))
    return found;
  if (r.Splits(*found)) {
    // The upper part is saved before found->last is overwritten. Deleting [3,5) from [0,9) leaves
    // [0,3) [5,9), and the upper part is returned because a higher range can only meet that one.
    Range rest(r.last, found->last);
    found->last = r.first;
    return rangeList.insert(found + 1, rest);
  }
  // An index is used because erasing shifts the elements; after an erase, i already names the next
  // range. Deleting [2,8) from [0,4) [5,6) [7,9) leaves [0,2) [8,9). The loop runs to the end of
  // the list, so Difference must return ranges beyond r unchanged.
  const auto start = found - rangeList.begin();
  for (auto i = start; i < static_cast<decltype(i)>(rangeList.size());) {
    Range& current = rangeList[i];
    if (r.Contains(current)) {
      rangeList.erase(rangeList.begin() + i);
      continue;
    }
    current = current.Difference(r);
    ++i;
  }
  return rangeList.begin() + start;
}

void Group::Delete(const Group& g) {
  // The copy keeps the loop valid when g is this very group, whose list shrinks meanwhile.
  const RangeList ranges = g.rangeList;
  range_iterator position = rangeList.begin();
  for (const Range& r : ranges)
    position = Delete(r, position);
}

void Group::Show(const std::string& name) const {
  printf("%s: ", name.c_str());
  for (const Range& r : rangeList) {
    printf(" ");
    r.Show();
  }
  printf("\n");
}

void Group::Show() const {
  for (const Range& r : rangeList) {
    r.Show();
    printf(" ");
  }
}

Group::iterator Group::begin() {
  if (rangeList.empty())
    return end();
  return iterator{rangeList.begin(), rangeList.end(), rangeList.front().first};
}

Group::iterator Group::end() { return iterator{rangeList.end(), rangeList.end(), -1}; }

Group::iterator Group::iterator::operator++(int) {
  ++clientId;
  // Since last is exclusive, reaching it moves on to the next range: [0,2) [5,6) yields 0, 1, 5,
  // then -1, which matches end(). It must not be called on end().
  if (clientId >= firstRange->last) {
    ++firstRange;
    clientId = firstRange != lastRange ? firstRange->first : -1;
  }
  return *this;
}

Stream& operator<<(Stream& stream, Group& group) {
  stream << static_cast<int>(group.rangeList.size());
  for (Range& r : group.rangeList)
    stream << r;
  return stream;
}

Stream& operator>>(Stream& stream, Group& group) {
  const int count = stream.ReadCount(MAX_WIRE_RANGES);
  // Cleared only once the count has been read; a bad range later throws with the earlier ranges
  // already stored.
  group.Clear();
  for (int i = 0; i < count; ++i) {
    Range r;
    stream >> r;
    if (r.first < 0 || r.first >= r.last) {
      info(2, "Received the range [%d, %d) in a group.\n", r.first, r.last);
      throw BrokenConnection();
    }
    group.rangeList.push_back(r);
  }
  return stream;
}

Group* GroupList::FindGroup(const std::string& name) {
  if (name.empty() || name[0] < '0' || name[0] > '9') {
    auto found = find(name);
    return found == end() ? nullptr : &found->second;
  }
  // A number is resolved against "all", so that entry must exist before any number is looked up.
  auto allGroup = find("all");
  assert(allGroup != end());
  // A number too large for an int names no client; it must not overflow.
  long long number = 0;
  for (size_t i = 0; i < name.size() && name[i] >= '0' && name[i] <= '9'; ++i) {
    number = number * 10 + (name[i] - '0');
    if (number > INT_MAX)
      return nullptr;
  }
  if (!allGroup->second.HasMember(static_cast<int>(number)))
    return nullptr;
  singleClient = Group(static_cast<ClientId>(number));
  return &singleClient;
}

Group& GroupList::operator[](const std::string& name) {
  if (Group* group = FindGroup(name))
    return *group;
  // The qualified call reaches the map's own operator; a plain one would recurse. A number that is
  // not in "all" also ends here and gets an empty entry of its own.
  return std::map<std::string, Group>::operator[](name);
}

void GroupList::ShowAll() const {
  for (const auto& [name, group] : *this)
    group.Show(name);
}

void GroupList::ShowGroup(const std::string& name) const {
  // Looks only at stored names, so a number is not resolved to its client as FindGroup does.
  auto found = find(name);
  if (found == end())
    printf("Group '%s' doesn't exist.\n", name.c_str());
  else
    found->second.Show(name);
}
