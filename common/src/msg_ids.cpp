// rinq_msgtbl: the identifiers of the 948 launcher and daemon messages;
// message n is named by entry n-1. Six unbroken ranges: 1-531 "0031-000"..,
// 532-782 "0031-600"..,  783-833 "0031-900"..,  834-841 "0031-A400"..,
// 842-848 "0031-A409".. (there is no A408),  849-948 "0031-B001"..
#include <utility>

#include "sayMessage.h"

namespace {

// Ten bytes hold the longest form, "0031-A400", with its NUL.
struct IdTable {
  char ids[RINQ_MSGTBL_SIZE][10];
};

// Writes the prefix, the letter unless it is 0, and three digits with leading zeros: num 1 with
// 'B' gives "0031-B001".
constexpr void put_id(char* out, char letter, int num)
{
  const char head[] = "0031-";
  int p = 0;
  for (int i = 0; head[i] != '\0'; ++i)
    out[p++] = head[i];
  if (letter != 0)
    out[p++] = letter;
  out[p++] = static_cast<char>('0' + num / 100 % 10);
  out[p++] = static_cast<char>('0' + num / 10 % 10);
  out[p++] = static_cast<char>('0' + num % 10);
  out[p] = '\0';
}

constexpr IdTable make_ids()
{
  IdTable t{};
  // Each range has its own offset: n = 532 gives 532 + 68 = 600, and n = 842 gives 842 - 433 =
  // 409.
  for (int n = 1; n <= RINQ_MSGTBL_SIZE; ++n) {
    char* out = t.ids[n - 1];
    if (n <= 531)
      put_id(out, 0, n - 1);
    else if (n <= 782)
      put_id(out, 0, n + 68);
    else if (n <= 833)
      put_id(out, 0, n + 117);
    else if (n <= 841)
      put_id(out, 'A', n - 434);
    else if (n <= 848)
      put_id(out, 'A', n - 433);
    else
      put_id(out, 'B', n - 848);
  }
  return t;
}

// Needs static storage, so that the addresses of its entries are constants for id_pointers.
constexpr IdTable id_storage = make_ids();

template <size_t... I>
constexpr auto pointers(std::index_sequence<I...>)
{
  // A function can't return a bare array, so a struct carries it.
  struct P {
    const char* p[sizeof...(I)];
  };
  return P{{id_storage.ids[I]...}};
}

constexpr auto id_pointers = pointers(std::make_index_sequence<RINQ_MSGTBL_SIZE>{});

} // namespace

const char* const* const rinq_msgtbl = id_pointers.p;
