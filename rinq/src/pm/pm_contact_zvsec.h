// The launcher's side of the cluster-security exchange during contact.
//
// After a daemon's job description is written the launcher offers its
// mechanisms (SSM_SEC_MECHS); the daemon answers with the reconciled list,
// then context tokens travel (SSM_SEC_CONTEXT) until the daemon's side is
// complete (SSM_SEC_DONE), and its acknowledgement carries 92. The tokens
// and contexts belong to the security library; the launcher only carries
// them, one identity-context slot per daemon.
#pragma once

#include <vector>

#include "pm_rinq_state.h"
#include "pm_common_security.h"

struct ZvsecLauncher {
  sec_status_t status{};
  sec_token_t token = nullptr;       // from sec_start
  std::vector<sec_token_t> context;  // per daemon, from sec_setup_socket
  std::vector<int> done;             // per daemon: the context is complete
  std::vector<char> last_token;      // the payload of the last SSM_SEC_DONE
  void resize(int daemons)
  {
    context.assign(static_cast<size_t>(daemons), nullptr);
    done.assign(static_cast<size_t>(daemons), 0);
  }
};

// Loads the library and starts it. 0, or -1 reported (message 444; a
// library that does not load says nothing more, as pm_sec_meth already
// found both files).
int pm_zvsec_start(ZvsecLauncher& z, const char* homename);

// Right after daemon d's job description: set its socket up and send the
// mechanism list. 0, or -1 reported. sent: the send phase's flags.
int pm_zvsec_offer(ZvsecLauncher& z, int d, int nprocs, const int* sent, const TaskHost* hosts);

// A security message (type 90, 91 or 92) read from daemon d; payload holds
// len bytes. 0, or -1 reported.
int pm_zvsec_answer(ZvsecLauncher& z, int d, int type, char* payload, int len, int nprocs,
                    const int* sent, const TaskHost* hosts);

// Ends every daemon's identity context.
void pm_zvsec_end_contexts(ZvsecLauncher& z);
