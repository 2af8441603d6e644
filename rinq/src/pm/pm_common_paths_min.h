// Fixed system paths the launcher's start-up names.
#pragma once

constexpr const char RINQ_MAN_PAGE[] = "/usr/share/man/cat1/rinq.1";
