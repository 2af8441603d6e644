// Keys for the console in a terminal pane.
#pragma once

#include <chrono>
#include <string>

#include "cluster.h"

namespace shelltest {

/// Presses the interrupt key until the pane shows `text`. The console takes
/// the key only while it waits for a busy group, so a key pressed just
/// before that wait has no effect.
inline bool InterruptKeyUntil(cluster::Tmux& t, const std::string& text)
{
  using namespace std::chrono_literals;
  for (int tries = 0; tries < 40; ++tries) {
    t.send_keys({"C-c"});
    if (t.wait_for(text, 500ms))
      return true;
  }
  return false;
}

} // namespace shelltest
