// The launcher's side of the cluster-security exchange (see
// pm_contact_zvsec.h).
#include "pm_contact_zvsec.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pm_b2b.h"
#include "pm_b2b_types.h"
#include "pm_common.h"
#include "pm_contact.h"
#include "pm_rinq_state.h"

namespace {

// The flags the launcher sets its daemon sockets up with, and the one
// sec_end takes after a failed context start.
constexpr unsigned SEC_SOCKET_FLAGS = 0x2000000u;
constexpr unsigned SEC_CONTEXT_END_FLAGS = 2u;
constexpr int SEC_START_FLAGS = 16;

// The host table is indexed by task, not by daemon, so the lookup goes through the daemon's first
// task.
const char* host_of(const TaskHost* hosts, int d) { return hosts[master_info[d].first_task].host; }

std::string with_host(const char* format, const char* host)
{
  // The format must hold exactly one %s; a result over 511 characters is cut.
  char text[512];
  snprintf(text, sizeof text, format, host);
  return text;
}

// A buffer the library filled: given back once, never one of ours.
void release(sec_buffer_t& b, const void* ours = nullptr)
{
  // A descriptor may start out on the caller's payload. If the library left that pointer in place,
  // the memory is not the library's to release; if it put in its own, it is.
  if (b.value != nullptr && b.value != ours)
    zv_sec_release_buffer()(&b);
  // Clearing the descriptor makes a second release of it do nothing.
  b = sec_buffer_t{};
}

// A token as it travels: the bytes the descriptor holds.
int send_buffer(int d, const sec_buffer_t& b, int type, bool with_nul)
{
  // The bytes are copied so that a NUL can be added without writing past the library's buffer. A
  // null value gives an empty message, or a single NUL when one is asked for.
  std::string bytes;
  if (b.value != nullptr)
    bytes.assign(static_cast<const char*>(b.value), b.length);
  if (with_nul)
    bytes.push_back('\0');
  const MasterInfo& m = master_info[d];
  return pm_SSM_write(m.sockfd, bytes.data(), static_cast<int>(bytes.size()), type, SSM_HOME,
                      m.first_task);
}

} // namespace

// Runs before the other calls here: it loads the library entries they go through and fills
// z.token, which they pass on. On -1 there is no token to work with.
int pm_zvsec_start(ZvsecLauncher& z, const char* homename)
{
  if (dlopen_and_get_zuva_syms(rinq_cat) != 0) {
    _sayDebug_noX(1, "pm_contact: the cluster security libraries could not be loaded");
    return -1;
  }
  const int rc = zv_sec_start()(&z.status, SEC_START_FLAGS, &z.token);
  if (rc != 0) {
    // The text is obtained from the error object, so both are kept until the message is out, then
    // given back in reverse order.
    void* error = nullptr;
    char* text = nullptr;
    zv_cu_get_error_1()(&error);
    zv_cu_get_errmsg_1()(error, &text);
    // The daemon reports the same failure the same way: the code, then the
    // library's text.
    sayMessage(2, rinq_cat, 444, homename, rc);
    sayMessage(2, rinq_cat, 449, text != nullptr ? text : "");
    zv_cu_rel_errmsg_1()(text);
    zv_cu_rel_error_1()(error);
    return -1;
  }
  _sayDebug_noX(1, "ZVSEC sec_start complete, rc = %d.", rc);
  return 0;
}

int pm_zvsec_offer(ZvsecLauncher& z, int d, int nprocs, const int* sent, const TaskHost* hosts)
{
  const MasterInfo& m = master_info[d];
  const char* host = host_of(hosts, d);
  // Binds the daemon's connected socket to its own slot in z.context, so the vector must already
  // have an entry for d. The later exchange steps work on the same slot.
  int rc = zv_sec_setup_socket()(z.token, m.sockfd, SEC_SOCKET_FLAGS, 0,
                                 &z.context[static_cast<size_t>(d)]);
  if (rc != 0) {
    sayMessage(2, rinq_cat, 445, host, m.first_task, rc);
    return -1;
  }
  const char* mechs_env = getenv("ZV_SEC_IMP_MECHS");
  if (mechs_env == nullptr || strcmp(mechs_env, "unix") != 0)
    pm_putenv("ZV_SEC_IMP_MECHS", "unix");
  sec_buffer_t mechs{};
  int count = 0;
  rc = zv_sec_get_auth_methods()(&mechs, &count);
  _sayDebug_noX(1, "ZVSEC sec_get_auth_methods complete, mechanism count is %d, rc = %d.", count,
                rc);
  if (rc != 0) {
    sayMessage(2, rinq_cat, 446, rc);
    return -1;
  }
  // The list travels with a NUL behind its bytes (length + 1).
  const int wrc = send_buffer(d, mechs, SSM_SEC_MECHS, true);
  // A termination request counts as a failed send even when the write returned 0, so the offer
  // ends here either way.
  if (wrc != 0 || pm_terminate) {
    sayMessage(2, rinq_cat, 551, with_host("error sending security mechanism buffer to %s\n", host));
    pm_timeout(TO_SEND_WAIT, nprocs, sent, hosts);
    release(mechs);
    zv_sec_end()(&z.status, SEC_SOCKET_FLAGS, z.token);
    return -1;
  }
  _sayDebug_noX(1, "ZVSec security mechanism buffer sent to %s for task %d", host, m.first_task);
  release(mechs);
  return 0;
}

// Handles one message from daemon d. The mechanism list starts a context and sends its first
// token; each context token is answered until the library reports completion, which sets z.done. 0
// means the exchange may go on, -1 that it failed.
int pm_zvsec_answer(ZvsecLauncher& z, int d, int type, char* payload, int len, int nprocs,
                    const int* sent, const TaskHost* hosts)
{
  const MasterInfo& m = master_info[d];
  const char* host = host_of(hosts, d);
  sec_token_t* ctx = &z.context[static_cast<size_t>(d)];
  if (type == SSM_SEC_MECHS) {
    // This descriptor only borrows payload, so it is never passed to release; out is filled by the
    // library and is released on every path.
    sec_buffer_t list{static_cast<uint32_t>(len), payload};
    sec_buffer_t out{};
    const int rc = zv_sec_start_sec_context()(&z.status, z.token, &list, "zvvaskd", host, 2, ctx,
                                              &out);
    // Results up to 2 still lead to a token being sent, while the completion step below accepts
    // only up to 1.
    if (rc > 2) {
      sayMessage(2, rinq_cat, 447, host, rc);
      release(out);
      zv_sec_end()(&z.status, SEC_CONTEXT_END_FLAGS, z.token);
      return -1;
    }
    if (send_buffer(d, out, SSM_SEC_CONTEXT, false) != 0) {
      sayMessage(2, rinq_cat, 551, with_host("error sending security context buffer to %s\n", host));
      pm_timeout(TO_SEND_WAIT, nprocs, sent, hosts);
      release(out);
      zv_sec_end()(&z.status, SEC_SOCKET_FLAGS, z.token);
      return -1;
    }
    _sayDebug_noX(1, "Initial ZVSec security context buffer sent to %s for task %d", host,
                  m.first_task);
    release(out);
    return 0;
  }
  if (type == SSM_SEC_CONTEXT) {
    sec_buffer_t received{static_cast<uint32_t>(len), payload};
    sec_buffer_t second{};
    const int rc = zv_sec_complete_sec_context()(&z.status, &received, ctx, &second);
    if (rc > 1) {
      release(received, payload);
      release(second);
      zv_sec_end()(&z.status, SEC_SOCKET_FLAGS, z.token);
      return -1;
    }
    // The answer is what the received-token descriptor holds after the call.
    if (send_buffer(d, received, SSM_SEC_CONTEXT, false) != 0) {
      sayMessage(2, rinq_cat, 551,
                 with_host("error completing send of security context buffer to %s\n", host));
      // Progress is reported from z.done rather than sent, since by this stage what counts is
      // which daemons have finished their contexts.
      pm_timeout(TO_SEND_WAIT, nprocs, z.done.data(), hosts);
      release(received, payload);
      release(second);
      // The contexts end before the token they were started with does.
      pm_zvsec_end_contexts(z);
      zv_sec_end()(&z.status, SEC_SOCKET_FLAGS, z.token);
      return -1;
    }
    // With 1 the token just sent needs another reply, so z.done stays unset and the daemon's next
    // SSM_SEC_CONTEXT comes through this branch again. For example, results 1 then 0 mean two
    // tokens sent, with z.done set after the second.
    if (rc == 1) {
      _sayDebug_noX(1, "Continuation of ZVSec security context buffer sent to %s for task %d", host,
                    m.first_task);
    } else {
      z.done[static_cast<size_t>(d)] = 1;
      _sayDebug_noX(1, "Transmission of ZVSec security context buffer complete to %s for task %d",
                    host, m.first_task);
    }
    release(received, payload);
    release(second);
    return 0;
  }
  // SSM_SEC_DONE: the daemon's last token, kept; nothing is sent.
  z.last_token.assign(payload, payload + len);
  return 0;
}

// Ends the contexts of all daemons, not just the one that failed, and leaves z.token to the
// caller.
void pm_zvsec_end_contexts(ZvsecLauncher& z)
{
  for (auto& c : z.context) {
    if (c != nullptr)
      zv_sec_end_context()(&z.status, &c);
    // A null slot is skipped, so calling this again does not end a context twice.
    c = nullptr;
  }
}
