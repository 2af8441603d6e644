// Named sets of client numbers.
//
// A Group keeps its members as sorted, disjoint ranges that never touch
// (adjacent ranges are merged), so a contiguous group is one range on the
// wire whatever its size. A GroupList maps names to groups; a name that
// starts with a digit stands for the group of that one client.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "range.h"

typedef std::vector<Range> RangeList;
typedef RangeList::iterator range_iterator;

class Group {
public:
  RangeList rangeList;

  /// Walks the members in ascending order; clientId is -1 past the end.
  struct iterator {
    range_iterator firstRange;
    range_iterator lastRange;
    ClientId clientId;

    ClientId operator*() const { return clientId; }
    /// Advances and returns the advanced iterator.
    iterator operator++(int);
    bool operator==(const iterator& i) const {
      return firstRange == i.firstRange && clientId == i.clientId;
    }
    bool operator!=(const iterator& i) const { return !(*this == i); }
  };

  Group() {}
  explicit Group(ClientId clientId) : rangeList(1, Range(clientId, clientId + 1)) {}
  explicit Group(Range r);

  bool operator==(const Group& g) const { return rangeList == g.rangeList; }

  bool HasMember(int clientId) const;
  /// The 0-based position of a member among all members.
  int Index(int clientId) const;

  range_iterator Add(ClientId clientId);
  range_iterator Add(Range r);
  range_iterator Add(Range r, range_iterator range);
  void Add(const Group& g);

  range_iterator Delete(Range r);
  range_iterator Delete(Range r, range_iterator range);
  void Delete(const Group& g);

  void Clear() { rangeList.clear(); }
  bool empty() const { return rangeList.empty(); }

  /// "name:  a:b c\n" on standard output.
  void Show(const std::string& name) const;
  /// Each range and a blank, no newline.
  void Show() const;

  iterator begin();
  iterator end();
};

/// Wire form: the count of ranges, then each range. The reader keeps the
/// ranges in the order received, but refuses a negative count and an empty
/// or negative range, which no writer sends.
Stream& operator<<(Stream& stream, Group& group);
Stream& operator>>(Stream& stream, Group& group);

class GroupList : public std::map<std::string, Group> {
public:
  /// The group handed out for a number name; every such lookup overwrites it.
  Group singleClient;

  GroupList() : singleClient(0) {}

  Group* FindGroup(const std::string& name);
  /// FindGroup, else the named entry, made empty when missing.
  Group& operator[](const std::string& name);
  void ShowAll() const;
  void ShowGroup(const std::string& name) const;
};
