// Stand-in for the cluster security library, built for tests only and put
// at its fixed path inside a test's private mount namespace.
//
// It plays both sides of the exchange the way the launcher and the daemon
// expect, and checks what they pass:
//   launcher: sec_start, sec_setup_socket, sec_get_auth_methods (the list is
//     $ZV_SEC_IMP_MECHS, which the launcher exports), sec_start_sec_context
//     (token "INIT zvvaskd <host>"), sec_complete_sec_context (answers
//     "CONT k n" with "REPLY k" in the received descriptor; 0 once k = n),
//     sec_end_context, sec_end;
//   daemon: sec_start, sec_login_as_service, sec_setup_socket,
//     sec_reconcile_auth_methods (needs "unix"), sec_receive_sec_context
//     (answers "INIT ..." and each "REPLY k" with "CONT k+1 n" and result 1
//     while k < n, then "DONE" and 0), sec_create_id_context, sec_user_valid.
// Failures return 3 and record a reason for the error-text library. See
// zuva_standin.h for scripting and the call log. Built without
// sec_user_valid when ZUVA_STANDIN_NO_USER_VALID is defined.
#include <fcntl.h>

#include <set>
#include <string>
#include <type_traits>

#include "pm_common_security.h"
#include "zuva_standin.h"

using namespace zuva_standin;

namespace {

// Simulates a token handshake between a launcher and a daemon, with plain heap objects as handles
// and short texts as tokens. Each entry point first asks scripted() for a forced result; on -1 it
// checks its arguments, does its work through ok(), fail() or fill(), and then logs the outcome. A
// session runs from sec_start through sec_setup_socket, which creates the Context that both sides
// advance, to the identity and user checks. The last error text, the set of handed-out buffers and
// the call counters are shared by the whole process and have no locking.
constexpr uint32_t TOKEN_MAGIC = 0x5A56544Bu;    // security token
constexpr uint32_t CONTEXT_MAGIC = 0x5A564358u;  // context token
constexpr uint32_t IDENTITY_MAGIC = 0x5A564944u; // identity token
constexpr unsigned SOCKET_FLAG = 0x2000000u;

// Every handle travels as a sec_token_t, so the leading magic word is what tells a Token, a
// Context and an Identity apart when one comes back from the caller.
struct Token {
  uint32_t magic;
  unsigned flags;
};
struct Context {
  uint32_t magic;
  int fd;
  // Counts accepted tokens including the opening INIT, so it is also the number the next REPLY
  // must carry. The launcher side leaves it at 0.
  int received; // context tokens the daemon side has taken
  // Set by whichever side finishes the exchange; sec_create_id_context refuses a context without
  // it.
  bool done;
};
struct Identity {
  uint32_t magic;
};

// Successes leave this text alone, so it still describes the last failure after later good calls.
// The pointer from zuva_standin_last_error() points into this string and may dangle once fail()
// assigns a new reason.
std::string last_error = "no error";
std::set<void*> filled; // buffers this library allocated
// Indexed by the slot number each entry point passes to scripted(). The slots run from 0 to 12 and
// must stay distinct, or two entry points would share one count and "entry#k" would hit the wrong
// call.
int calls[SEC_DLSYMS];

// A failure with its reason; the reason is what cu_get_errmsg_1 returns.
int fail(sec_status_t* status, int rc, const std::string& reason)
{
  last_error = reason;
  // Entry points without a status argument pass nullptr here; their reason is still recorded.
  if (status != nullptr)
    status->word[0] = rc;
  return rc;
}

int ok(sec_status_t* status)
{
  if (status != nullptr)
    status->word[0] = 0;
  return 0;
}

// A scripted result for this call of the entry point in slot, or -1.
int scripted(int slot, const char* entry, sec_status_t* status)
{
  // Counted before the script is read, so normal calls advance the number too: with
  // "sec_start#2=5" the first call runs normally and the second returns 5.
  int call = ++calls[slot];
  std::string v = script_value(entry, call);
  if (v.empty())
    return -1;
  int rc = atoi(v.c_str());
  // A scripted 0 is also a forced result: the entry point returns success without filling its
  // outputs, and no reason is recorded.
  if (rc != 0)
    fail(status, rc, std::string(entry) + " failed as scripted (call " + std::to_string(call) +
                       ", code " + std::to_string(rc) + ")");
  return rc;
}

// Hands the caller a malloc'ed copy and remembers its address, so that sec_release_buffer can
// recognise it. The terminating NUL is copied but not counted: "DONE" takes five bytes and has
// length 4. The old value of the descriptor is overwritten, not freed.
void fill(sec_buffer_t* b, const std::string& text)
{
  char* p = static_cast<char*>(malloc(text.size() + 1));
  memcpy(p, text.c_str(), text.size() + 1);
  filled.insert(p);
  b->value = p;
  b->length = static_cast<uint32_t>(text.size());
}

void empty(sec_buffer_t* b)
{
  b->value = nullptr;
  b->length = 0;
}

// The text of a descriptor, bounded by its length and by a NUL.
std::string text_of(const sec_buffer_t* b)
{
  if (b == nullptr || b->value == nullptr)
    return "";
  const char* p = static_cast<const char*>(b->value);
  size_t n = 0;
  while (n < b->length && p[n] != '\0')
    ++n;
  return std::string(p, n);
}

bool has_unix(const std::string& list)
{
  size_t i = 0;
  // Compares whole words: "krb5,unix" yields "krb5" at 0 to 4, then "unix" at 5 to 9 and a match,
  // while "unixes" would not match. The <= lets i reach the end of the list, where the piece is
  // empty and compare() is still in range; one step further ends the loop.
  while (i <= list.size()) {
    size_t j = list.find_first_of(", :", i);
    if (j == std::string::npos)
      j = list.size();
    if (list.compare(i, j - i, "unix") == 0)
      return true;
    i = j + 1;
  }
  return false;
}

bool valid_token(sec_token_t t) { return t != nullptr && static_cast<Token*>(t)->magic == TOKEN_MAGIC; }
// Returns null both for a null handle and for one of another kind, so callers need a single test
// before using the context.
Context* context_of(sec_token_t t)
{
  auto* c = static_cast<Context*>(t);
  return c != nullptr && c->magic == CONTEXT_MAGIC ? c : nullptr;
}

// With 0 rounds the daemon side answers INIT with its final token at once.
int rounds()
{
  std::string v = script_value("rounds");
  return v.empty() ? 1 : atoi(v.c_str());
}

} // namespace

extern "C" {

// The reason of the last failure, for the error-text stand-in.
const char* zuva_standin_last_error() { return last_error.c_str(); }

int sec_start(sec_status_t* status, unsigned flags, sec_token_t* token)
{
  int rc = scripted(10, "sec_start", status);
  if (rc < 0) {
    if (flags != 0x10u)
      rc = fail(status, 3, "sec_start: unexpected flags " + std::to_string(flags));
    else if (token == nullptr)
      rc = fail(status, 3, "sec_start: no token slot");
    else {
      *token = new Token{TOKEN_MAGIC, flags};
      rc = ok(status);
    }
  }
  log_call("sec_start", rc, "flags=0x%x", flags);
  return rc;
}

int sec_login_as_service(sec_status_t* status, const char* service, sec_token_t token)
{
  int rc = scripted(5, "sec_login_as_service", status);
  if (rc < 0) {
    if (!valid_token(token))
      rc = fail(status, 3, "sec_login_as_service: not started");
    else if (service == nullptr || strcmp(service, "zvvaskd") != 0)
      rc = fail(status, 3, std::string("sec_login_as_service: unknown service ") +
                             (service != nullptr ? service : "(null)"));
    else
      rc = ok(status);
  }
  log_call("sec_login_as_service", rc, "service=%s", service != nullptr ? service : "(null)");
  return rc;
}

int sec_setup_socket(sec_token_t token, int fd, unsigned flags, int reserved, sec_token_t* context)
{
  int rc = scripted(9, "sec_setup_socket", nullptr);
  if (rc < 0) {
    if (!valid_token(token))
      rc = fail(nullptr, 3, "sec_setup_socket: not started");
    else if ((flags & SOCKET_FLAG) == 0)
      rc = fail(nullptr, 3, "sec_setup_socket: unexpected flags " + std::to_string(flags));
    else if (fcntl(fd, F_GETFD) < 0)
      rc = fail(nullptr, 3, "sec_setup_socket: descriptor " + std::to_string(fd) + " is not open");
    else if (context == nullptr)
      rc = fail(nullptr, 3, "sec_setup_socket: no context slot");
    else {
      *context = new Context{CONTEXT_MAGIC, fd, 0, false};
      rc = 0;
    }
  }
  log_call("sec_setup_socket", rc, "fd=%d flags=0x%x reserved=%d", fd, flags, reserved);
  return rc;
}

int sec_get_auth_methods(sec_buffer_t* mechanisms, int* count)
{
  int rc = scripted(4, "sec_get_auth_methods", nullptr);
  const char* env = getenv("ZV_SEC_IMP_MECHS");
  // The fallback has no "unix" in it, so a launcher that did not export the list gets a valid
  // answer here but is refused by sec_start_sec_context.
  std::string list = env != nullptr ? env : "krb5";
  if (rc < 0) {
    fill(mechanisms, list);
    *count = 1;
    // One more than the number of commas: "krb5,unix" gives 2.
    for (char c : list)
      if (c == ',')
        ++*count;
    rc = 0;
  }
  log_call("sec_get_auth_methods", rc, "list=%s", list.c_str());
  return rc;
}

int sec_reconcile_auth_methods(sec_buffer_t* theirs, sec_buffer_t* reconciled)
{
  int rc = scripted(7, "sec_reconcile_auth_methods", nullptr);
  std::string list = text_of(theirs);
  if (rc < 0) {
    if (!has_unix(list))
      rc = fail(nullptr, 3, "sec_reconcile_auth_methods: no common mechanism in \"" + list + "\"");
    else {
      fill(reconciled, "unix");
      rc = 0;
    }
  }
  log_call("sec_reconcile_auth_methods", rc, "theirs=%s length=%u", list.c_str(),
           theirs != nullptr ? theirs->length : 0u);
  return rc;
}

int sec_start_sec_context(sec_status_t* status, sec_token_t token, sec_buffer_t* mechanisms,
                          const char* service, const char* host, int flags, sec_token_t* context,
                          sec_buffer_t* outgoing)
{
  int rc = scripted(11, "sec_start_sec_context", status);
  std::string list = text_of(mechanisms);
  if (rc < 0) {
    if (!valid_token(token))
      rc = fail(status, 3, "sec_start_sec_context: not started");
    else if (!has_unix(list))
      rc = fail(status, 3, "sec_start_sec_context: no usable mechanism in \"" + list + "\"");
    else if (service == nullptr || strcmp(service, "zvvaskd") != 0 || flags != 2)
      rc = fail(status, 3, "sec_start_sec_context: unexpected service or flags");
    else if (context == nullptr || context_of(*context) == nullptr)
      rc = fail(status, 3, "sec_start_sec_context: socket not set up");
    else {
      fill(outgoing, std::string("INIT zvvaskd ") + (host != nullptr ? host : ""));
      // 1 means that the exchange goes on and the outgoing token must be sent; it is not a
      // failure, so no reason is recorded.
      rc = 1;
      if (status != nullptr)
        status->word[0] = rc;
    }
  }
  log_call("sec_start_sec_context", rc, "list=%s service=%s host=%s flags=%d", list.c_str(),
           service != nullptr ? service : "(null)", host != nullptr ? host : "(null)", flags);
  return rc;
}

int sec_receive_sec_context(sec_status_t* status, sec_token_t token, sec_buffer_t* incoming,
                            sec_token_t context, sec_buffer_t* outgoing)
{
  int rc = scripted(6, "sec_receive_sec_context", status);
  std::string in = text_of(incoming);
  Context* c = context_of(context);
  if (rc < 0) {
    // Computed before the checks, hence the null test on c. After INIT was accepted received is 1,
    // so only "REPLY 1" fits next.
    std::string want = c != nullptr && c->received > 0 ? "REPLY " + std::to_string(c->received) : "";
    if (!valid_token(token) || c == nullptr)
      rc = fail(status, 3, "sec_receive_sec_context: socket not set up");
    else if (c->received == 0 ? in.rfind("INIT zvvaskd ", 0) != 0 : in != want)
      rc = fail(status, 3, "sec_receive_sec_context: unexpected token \"" + in + "\"");
    else {
      int n = rounds();
      // Advanced only for an accepted token, so a rejected one leaves the expected reply
      // unchanged. With rounds=2, INIT gives "CONT 1 2", "REPLY 1" gives "CONT 2 2", and "REPLY 2"
      // makes received 3 and completes the context.
      ++c->received;
      if (c->received <= n) {
        fill(outgoing, "CONT " + std::to_string(c->received) + " " + std::to_string(n));
        rc = 1;
      } else {
        c->done = true;
        if (script_value("final_token") == "0")
          empty(outgoing);
        else
          fill(outgoing, "DONE");
        rc = 0;
      }
      if (status != nullptr)
        status->word[0] = rc;
    }
  }
  log_call("sec_receive_sec_context", rc, "in=%s", in.c_str());
  return rc;
}

int sec_complete_sec_context(sec_status_t* status, sec_buffer_t* received, sec_token_t* context,
                             sec_buffer_t* second)
{
  int rc = scripted(0, "sec_complete_sec_context", status);
  std::string in = text_of(received);
  if (rc < 0) {
    int k = 0, n = 0;
    // Only CONT tokens are accepted here, so passing the daemon's closing "DONE" to this call
    // fails.
    if (context == nullptr || context_of(*context) == nullptr)
      rc = fail(status, 3, "sec_complete_sec_context: no context");
    else if (sscanf(in.c_str(), "CONT %d %d", &k, &n) != 2)
      rc = fail(status, 3, "sec_complete_sec_context: unexpected token \"" + in + "\"");
    else {
      // The answer goes into the received descriptor; the caller keeps its
      // own pointer to what it received.
      fill(received, "REPLY " + std::to_string(k));
      if (second != nullptr)
        empty(second);
      // On the last round the launcher is finished as soon as its reply is made: "CONT 2 2" gives
      // "REPLY 2" and 0. That reply must still be sent, because the daemon side completes only on
      // receiving it.
      rc = k >= n ? 0 : 1;
      if (rc == 0)
        context_of(*context)->done = true;
      if (status != nullptr)
        status->word[0] = rc;
    }
  }
  log_call("sec_complete_sec_context", rc, "in=%s", in.c_str());
  return rc;
}

int sec_create_id_context(sec_status_t* status, sec_token_t token, int kind, sec_token_t context,
                          sec_token_t* identity)
{
  int rc = scripted(1, "sec_create_id_context", status);
  if (rc < 0) {
    Context* c = context_of(context);
    if (!valid_token(token) || c == nullptr || !c->done)
      rc = fail(status, 3, "sec_create_id_context: context not established");
    else if (kind != 1)
      rc = fail(status, 3, "sec_create_id_context: unexpected kind " + std::to_string(kind));
    else {
      *identity = new Identity{IDENTITY_MAGIC};
      rc = ok(status);
    }
  }
  log_call("sec_create_id_context", rc, "kind=%d", kind);
  return rc;
}

#ifndef ZUVA_STANDIN_NO_USER_VALID
int sec_user_valid(sec_status_t* status, sec_token_t identity, const char* user)
{
  int rc = scripted(12, "sec_user_valid", status);
  if (rc < 0) {
    auto* id = static_cast<Identity*>(identity);
    std::string denied = script_value("deny");
    if (id == nullptr || id->magic != IDENTITY_MAGIC)
      rc = fail(status, 3, "sec_user_valid: no identity");
    else if (user == nullptr || denied == user)
      rc = fail(status, 3, std::string("sec_user_valid: user ") + (user != nullptr ? user : "(null)") +
                             " is not valid on this node");
    else
      rc = ok(status);
  }
  log_call("sec_user_valid", rc, "user=%s", user != nullptr ? user : "(null)");
  return rc;
}
#endif

int sec_release_buffer(sec_buffer_t* buffer)
{
  int rc = scripted(8, "sec_release_buffer", nullptr);
  // Copied before the buffer is freed, because the log line below still needs the text.
  std::string what = text_of(buffer);
  if (rc < 0) {
    if (buffer == nullptr || buffer->value == nullptr)
      rc = 0;
    else if (filled.erase(buffer->value) == 0)
      rc = fail(nullptr, 3, "sec_release_buffer: the library did not fill this buffer");
    else {
      free(buffer->value);
      empty(buffer);
      rc = 0;
    }
  }
  log_call("sec_release_buffer", rc, "buffer=%s", what.c_str());
  return rc;
}

int sec_end_context(sec_status_t* status, sec_token_t* context)
{
  int rc = scripted(3, "sec_end_context", status);
  if (rc < 0) {
    if (context == nullptr || context_of(*context) == nullptr)
      rc = fail(status, 3, "sec_end_context: no context");
    else {
      Context* c = context_of(*context);
      c->magic = 0;
      delete c;
      *context = nullptr;
      rc = ok(status);
    }
  }
  log_call("sec_end_context", rc, "%s", "");
  return rc;
}

int sec_end(sec_status_t* status, unsigned flags, sec_token_t token)
{
  int rc = scripted(2, "sec_end", status);
  if (rc < 0)
    rc = valid_token(token) ? ok(status) : fail(status, 3, "sec_end: not started");
  log_call("sec_end", rc, "flags=0x%x", flags);
  return rc;
}

} // extern "C"

// The stand-in's entry points have exactly the types the callers use (the
// complete variant checks them all).
#ifndef ZUVA_STANDIN_NO_USER_VALID
#define ZUVA_STANDIN_TYPE_CHECK(slot, name, result, params) \
  static_assert(std::is_same_v<decltype(&name), name##_t>, #name " has another type");
// Expands to one assertion per entry of the list, so a signature that drifts from the callers'
// type stops the build.
ZUVA_SEC_ENTRIES(ZUVA_STANDIN_TYPE_CHECK)
#undef ZUVA_STANDIN_TYPE_CHECK
#endif
