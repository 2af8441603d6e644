// Argument kinds of every numbered message of "kavrinq.cat".
//
// One row per message number the code uses, sorted by number: the kinds of
// its printf arguments in order, 'd' an integer, 's' a text, 'f' a floating
// value. sayMessage() checks every call site against this table at compile
// time, the formatter checks the catalog's text against it at run time, and
// a test checks every text of the message source against it.
#pragma once

// Holds the rows as calls of X, a macro the user passes in, so one list can be expanded into
// whatever code needs it. X must take a number and a string literal. An empty string means that
// the message takes no arguments, which differs from a number without a row. A '*' in a text
// counts as a 'd' of its own before the value it belongs to, so a text with "%*d" needs the kinds
// "dd". Every line but the last needs its backslash, or the list ends there and the following rows
// become stray code.
#define KAVRINQ_MSG_KINDS(X) \
  X(1, "sd")                 \
  X(2, "")                   \
  X(11, "s")                 \
  X(12, "s")                 \
  X(13, "")                  \
  X(14, "")                  \
  X(16, "s")                 \
  X(19, "s")                 \
  X(20, "s")                 \
  X(23, "")                  \
  X(25, "sd")                \
  X(26, "s")                 \
  X(29, "")                  \
  X(30, "ds")                \
  X(38, "")                  \
  X(39, "")                  \
  X(40, "")                  \
  X(41, "")                  \
  X(42, "")                  \
  X(44, "")                  \
  X(45, "")                  \
  X(46, "")                  \
  X(47, "")                  \
  X(48, "")                  \
  X(49, "")                  \
  X(50, "")                  \
  X(51, "")                  \
  X(52, "")                  \
  X(53, "")                  \
  X(54, "")                  \
  X(55, "")                  \
  X(56, "")                  \
  X(57, "")                  \
  X(59, "")                  \
  X(61, "")                  \
  X(62, "")                  \
  X(63, "")                  \
  X(65, "")                  \
  X(72, "")                  \
  X(73, "")                  \
  X(77, "")                  \
  X(79, "")                  \
  X(83, "s")                 \
  X(91, "s")                 \
  X(92, "s")                 \
  X(93, "")                  \
  X(94, "")                  \
  X(96, "")                  \
  X(102, "s")                \
  X(103, "s")                \
  X(114, "")                 \
  X(116, "")                 \
  X(117, "")                 \
  X(122, "")                 \
  X(126, "dsd")              \
  X(127, "")                 \
  X(129, "s")                \
  X(131, "")                 \
  X(132, "")                 \
  X(133, "")                 \
  X(134, "")                 \
  X(135, "")                 \
  X(136, "")                 \
  X(137, "")                 \
  X(147, "s")                \
  X(149, "")                 \
  X(152, "d")                \
  X(153, "")                 \
  X(157, "dd")               \
  X(163, "")                 \
  X(170, "")                 \
  X(201, "s")                \
  X(202, "s")                \
  X(203, "s")                \
  X(204, "s")                \
  X(208, "s")                \
  X(213, "sss")              \
  X(214, "d")                \
  X(215, "s")                \
  X(216, "")                 \
  X(219, "ss")               \
  X(236, "")                 \
  X(238, "")                 \
  X(244, "")                 \
  X(248, "d")                \
  X(255, "ss")               \
  X(256, "ss")               \
  X(259, "sss")              \
  X(309, "ss")               \
  X(366, "sd")               \
  X(367, "ddd")              \
  X(368, "dd")               \
  X(369, "dd")               \
  X(370, "")                 \
  X(379, "")                 \
  X(380, "s")                \
  X(387, "")                 \
  X(394, "s")                \
  X(395, "s")                \
  X(396, "")                 \
  X(401, "d")                \
  X(402, "d")                \
  X(406, "sds")              \
  X(407, "s")                \
  X(411, "s")                \
  X(412, "s")                \
  X(413, "")                 \
  X(415, "")                 \
  X(416, "d")                \
  X(417, "sd")               \
  X(418, "s")                \
  X(440, "s")                \
  X(441, "s")                \
  X(443, "s")                \
  X(444, "sd")               \
  X(445, "sdd")              \
  X(446, "d")                \
  X(447, "sd")               \
  X(448, "sd")               \
  X(449, "s")                \
  X(450, "sd")               \
  X(451, "sd")               \
  X(452, "ssd")              \
  X(453, "s")                \
  X(504, "")                 \
  X(505, "")                 \
  X(532, "dd")               \
  X(533, "s")                \
  X(536, "")                 \
  X(538, "s")                \
  X(539, "")                 \
  X(540, "ds")               \
  X(541, "s")                \
  X(542, "")                 \
  X(543, "s")                \
  X(544, "d")                \
  X(545, "d")                \
  X(546, "d")                \
  X(547, "sd")               \
  X(548, "s")                \
  X(550, "")                 \
  X(551, "s")                \
  X(552, "d")                \
  X(554, "dds")              \
  X(555, "ds")               \
  X(556, "")                 \
  X(558, "dd")               \
  X(559, "d")                \
  X(560, "")                 \
  X(561, "d")                \
  X(562, "d")                \
  X(565, "d")                \
  X(568, "d")                \
  X(569, "d")                \
  X(571, "d")                \
  X(573, "d")                \
  X(610, "")                 \
  X(632, "")                 \
  X(633, "")                 \
  X(634, "")                 \
  X(635, "")                 \
  X(636, "")                 \
  X(639, "s")                \
  X(640, "")                 \
  X(641, "")                 \
  X(652, "d")                \
  X(654, "d")                \
  X(657, "sd")               \
  X(680, "s")                \
  X(690, "sd")               \
  X(700, "s")                \
  X(701, "")                 \
  X(732, "s")                \
  X(733, "s")                \
  X(734, "s")                \
  X(735, "s")                \
  X(736, "s")                \
  X(737, "s")                \
  X(738, "s")                \
  X(740, "")                 \
  X(748, "s")                \
  X(749, "s")                \
  X(762, "s")                \
  X(764, "s")                \
  X(768, "sd")               \
  X(772, "s")                \
  X(773, "")                 \
  X(778, "")

// The kinds of message n, or nullptr when the table has no row for it.
constexpr const char* msg_kinds(int n)
{
  // The switch is built from the rows, so the lookup can run in a constant expression and a call
  // with a constant number can be checked while compiling. Two rows with the same number would
  // give two equal case labels, which the compiler refuses. The order of the rows has no effect on
  // the result. For n = 126 the result is "dsd": an integer, a text and an integer. n = 3 has no
  // row and reaches the default.
  switch (n) {
// Turns one row into one case, so X(25, "sd") becomes a case 25 that returns "sd". The returned
// pointer refers to a string literal, so it stays valid for the whole run and must not be freed.
// The helper macro is undefined right after its use, which keeps its name out of the files that
// include this header, while KAVRINQ_MSG_KINDS itself stays defined for them.
#define KAVRINQ_MSG_KIND_CASE(num, kinds) \
  case num:                               \
    return kinds;
    // No semicolon is needed, as each expanded case brings its own. A row added to the list
    // becomes a case here with no other edit.
    KAVRINQ_MSG_KINDS(KAVRINQ_MSG_KIND_CASE)
#undef KAVRINQ_MSG_KIND_CASE
  default:
    // Callers must tell nullptr from "": message 2 gives "" because it takes no arguments, while
    // message 3 gives nullptr because the list doesn't know it. The result has to be tested before
    // it is read as a string.
    return nullptr;
  }
}
