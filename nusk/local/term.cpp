// Terminal mode, key map and key decoder.
//
// Every termios call and every write here may fail (standard input is not a
// terminal when the console's input is piped); the failures are ignored and
// the decoder still works on the bytes it reads.
#include "term.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace {

/// The eleven editing keys, in the order in which SetupKeymap assigns them
/// (for equal sequences the later row wins), with their xterm bytes.
struct KeyRow {
  const char* cap;
  const char* xterm;
  int code;
};
const KeyRow KEY_TABLE[] = {
    {"kbs", "\b", KEY_BACKSPACE},
    {"kcuu1", "\033OA", KEY_UP},
    {"kcud1", "\033OB", KEY_DOWN},
    {"kcuf1", "\033OC", KEY_RIGHT},
    {"kcub1", "\033OD", KEY_LEFT},
    {"kich1", "\033[2~", KEY_INSERT},
    {"kdch1", "\033[3~", KEY_DELETE},
    {"khome", "\033OH", KEY_HOME},
    {"kend", "\033OF", KEY_END},
    {"kpp", "\033[5~", KEY_PAGE_UP},
    {"knp", "\033[6~", KEY_PAGE_DOWN},
};

const char ESC = 27;
const int MAX_KEY_BYTES = 16;

}  // namespace

Term::Term() : inFd(0), outFd(1) { Start(nullptr, true); }

Term::Term(int inFd, int outFd, FILE* termInfo) : inFd(inFd), outFd(outFd) {
  Start(termInfo, false);
}

void Term::Start(FILE* termInfo, bool runDump) {
  haveSettings = tcgetattr(inFd, &oldSettings) == 0;
  SetCanonical(false);
  SetWraparound(true);
  if (runDump)
    ParseTermInfo();
  else if (termInfo)
    ParseTermInfo(termInfo);
  if (termcap.empty()) UseXTerm();
  SetupKeymap();

  if (pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) wakePipe[0] = wakePipe[1] = -1;
  // Keypad-transmit mode makes the cursor keys send what the description
  // says they send; only on a terminal, and undone by Restore.
  auto smkx = termcap.find("smkx");
  auto rmkx = termcap.find("rmkx");
  if (haveSettings && smkx != termcap.end() && !smkx->second.empty()) {
    Write(smkx->second);
    keypadOff = rmkx != termcap.end() ? rmkx->second : std::string();
  }
}

Term::~Term() {
  if (outFd == 1) fflush(stdout);  // the program's last output before the reset
  Restore();
  if (wakePipe[0] >= 0) close(wakePipe[0]);
  if (wakePipe[1] >= 0) close(wakePipe[1]);
}

void Term::Restore() {
  if (restored) return;
  restored = 1;
  if (!keypadOff.empty()) {
    const char* p = keypadOff.data();
    size_t n = keypadOff.size();
    while (n > 0) {
      ssize_t w = write(outFd, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      p += w;
      n -= w;
    }
  }
  if (haveSettings) tcsetattr(inFd, TCSANOW, &oldSettings);
}

void Term::Wake() {
  woken = 1;
  if (wakePipe[1] >= 0) {
    int saved = errno;
    ssize_t ignored = write(wakePipe[1], "w", 1);
    (void)ignored;
    errno = saved;
  }
}

void Term::SetCanonical(bool canonical) {
  struct termios t {};
  if (tcgetattr(inFd, &t) != 0) return;
  if (canonical) {
    t.c_lflag |= ICANON;
  } else {
    t.c_lflag &= ~ICANON;
    t.c_cc[VTIME] = 0;
    t.c_cc[VMIN] = 1;
  }
  tcsetattr(inFd, TCSANOW, &t);
}

void Term::SetEcho(bool echo) {
  struct termios t {};
  if (tcgetattr(inFd, &t) != 0) return;
  if (echo)
    t.c_lflag |= ECHO;
  else
    t.c_lflag &= ~ECHO;
  tcsetattr(inFd, TCSANOW, &t);
}

void Term::SetWraparound(bool wrap) {
  Write(wrap ? "\033[?7h\033[?45h" : "\033[?7l\033[?45l");
}

void Term::Write(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t w = write(outFd, bytes.data() + done, bytes.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    done += w;
  }
}

char Term::TranslateBackslash(char c) {
  switch (std::tolower(static_cast<unsigned char>(c))) {
    case 'b': return 8;
    case 'e': return 27;
    case 'f': return 12;
    case 'n': return 10;
    case 'r': return 13;
    case 't': return 9;
    default: return 0;
  }
}

char Term::TranslateCaret(char c) {
  int u = std::toupper(static_cast<unsigned char>(c));
  if (u >= 'A' && u <= 'Z') return static_cast<char>(u - 64);
  if (u == '?') return 127;
  return 0;
}

void Term::ParseTermInfo() {
  FILE* dump = popen("infocmp -1 2> /dev/null", "r");
  if (!dump) return;
  ParseTermInfo(dump);
  pclose(dump);
}

void Term::ParseTermInfo(FILE* dump) {
  char line[80];
  while (fgets(line, sizeof line, dump)) {
    char* p = line;
    while (std::isspace(static_cast<unsigned char>(*p))) p++;
    char* name = p;
    while (std::isalnum(static_cast<unsigned char>(*p))) p++;
    if (*p != '=') continue;  // headers, comments, booleans, numbers
    *p++ = '\0';
    // Decode the value in place; an escape that decodes to 0 ends it.
    char* src = p;
    char* dst = p;
    while (*src && *src != ',' && *src != '\n') {
      char ch = *src++;
      if (ch == '\\' || ch == '^') {
        ch = ch == '\\' ? TranslateBackslash(*src) : TranslateCaret(*src);
        if (*src) src++;
        if (ch == 0) break;
      }
      *dst++ = ch;
    }
    *dst = '\0';
    termcap[name] = p;
  }
}

void Term::UseXTerm() {
  termcap.clear();
  for (const KeyRow& row : KEY_TABLE) termcap[row.cap] = row.xterm;
}

void Term::SetupKeymap() {
  for (const KeyRow& row : KEY_TABLE) keymap[termcap[row.cap]] = row.code;
}

int Term::ReadByte(char* byte) {
  for (;;) {
    if (woken) return KEY_WOKEN;
    struct pollfd fds[2] = {{inFd, POLLIN, 0}, {wakePipe[0], POLLIN, 0}};
    int n = poll(fds, wakePipe[0] >= 0 ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return KEY_END_OF_INPUT;
    }
    if (woken) return KEY_WOKEN;
    if (fds[0].revents == 0) continue;
    ssize_t r = read(inFd, byte, 1);
    if (r == 1) return 1;
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return KEY_END_OF_INPUT;
  }
}

// The value of the bytes read so far when they are no key: the first byte,
// or KEY_ESCAPE for an escape; the bytes after it are dropped.
int Term::Unmatched() {
  len = 0;
  return c[0] == ESC ? int{KEY_ESCAPE} : static_cast<unsigned char>(c[0]);
}

int Term::GetKey() {
  int r = ReadByte(&c[0]);
  if (r != 1) return r;
  len = 1;
  for (;;) {
    // An empty sequence (a capability the terminal lacks) never matches.
    auto entry = keymap.begin();
    for (; entry != keymap.end(); ++entry) {
      const std::string& seq = entry->first;
      if (seq.size() >= static_cast<size_t>(len) && memcmp(seq.data(), c, len) == 0) break;
    }
    if (entry == keymap.end()) return Unmatched();
    if (entry->first.size() == static_cast<size_t>(len)) {
      len = 0;
      return entry->second;
    }
    // A longer sequence starts with these bytes: read on. A key whose input
    // ends midway decodes as unmatched; the next read reports the end.
    if (ReadByte(&c[len]) != 1) return Unmatched();
    len++;
    if (len == MAX_KEY_BYTES) return Unmatched();
  }
}
