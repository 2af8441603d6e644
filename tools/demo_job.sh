#!/bin/bash
# Builds the programs and runs a real parallel job on a local three-node
# cluster (three loopback addresses in a private network namespace, a
# daemon per connection started by a super-server).
set -euo pipefail
echo "not yet: the daemon cannot run tasks"
exit 1
