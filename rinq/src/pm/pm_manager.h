// Partition manager set-up, signals and shutdown.
//
// Signals. pm_set_mgr_handle installs one handler, pm_mgr_handle, for the
// signals the launcher forwards. The handler only records: it counts the
// interrupt escalation (heard_int) at signal time, sets pm_terminate and
// shutdown_sent where a terminating signal asks for them, ends the launcher
// at once on the fifth interrupt, puts the signal on a small queue and
// writes one byte to a self-pipe. Everything else (the messages, the SSM
// forwards to the daemons, pm_exit after a quit that follows an interrupt)
// is done by the main flow in pm_handle_signals, in the order the signals
// came, so a handler never allocates, prints or interleaves its bytes with
// a message the main flow is writing to a daemon.
//
// Wiring for every loop or wait of the launcher (every wait is pm_wait,
// pm_rinq_state.h, whose options say which of these it does):
//   - Put pm_signal_fd() into the poll set with POLLIN. It becomes readable
//     when a signal has been queued, also one that arrived just before the
//     poll (a plain EINTR check would miss that one).
//   - Call pm_handle_signals() at the top of every pass of the
//     partition-manager loop (after the SIGCONT window of the pass), and
//     whenever the self-pipe is readable or a wait returns EINTR. It drains
//     the self-pipe and carries out every queued signal.
//   - The first call while pm_respond_flag is set releases SIGTSTP and
//     SIGCONT, which set-up leaves blocked: a stop forwarded while the
//     daemons still wait for their command strings would make them exit.
//   - Waits before the loop (contact, command input, attach collection) may
//     instead only test pm_terminate after EINTR or a readable self-pipe;
//     the queued forwards then go out at the next pm_handle_signals(), at the
//     latest when pm_mgr_init returns or in pm_exit.
//   - Most handled signals restart interrupted reads and writes (SA_RESTART),
//     so a blocking read never returns on a signal: poll the descriptor
//     together with pm_signal_fd() first (command input from a terminal,
//     the profile exchange of the loop).
//   - A standard-input read by the loop sets heard_int to 0.
//   - The acknowledgement collective clears signal_sent and
//     mp_waiting_for_stop; after a stop it unblocks contsigset and stops the
//     launcher with SIGSTOP.
#pragma once

// The whole set-up: option checks, allocation, signal table, contact.
// The largest non-negative result of its steps, or the first negative one.
int pm_mgr_init(int* argc, char** argv, char** envp);

// Installs the signal table; 0, or the negative result of the first failed
// system call (after its message and message 551).
int pm_set_mgr_handle();
// The handler: records signal s (see above).
void pm_mgr_handle(int s);

// Carries out every queued signal, in arrival order; the count handled.
int pm_handle_signals();
// pm_exit's part: blocks the handled signals for good, then carries out
// what is queued; a quit that followed an interrupt makes the status 255.
// The status to exit with.
int pm_signals_at_exit(int status);

// Tells every daemon still in use to exit, without blocking, and closes its
// socket; 0. A second call sends nothing.
int pm_remote_shutdown();

// The checkpoint request of the checkpoint product (pm_respond_snav.cpp):
// under the product the main flow carries out a queued SIGVTALRM with it
// instead of forwarding the signal. Any other signal is ignored. A request
// that comes before the partition-manager loop has loaded the checkpoint
// control library waits until the loop has loaded it.
void pm_snav_handler(int s);
