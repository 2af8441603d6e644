// The few SSM types and addresses the framing itself needs; the full table
// of types lives in pm_b2b_types.h.
#pragma once


constexpr int SSM_HOME = -1;
constexpr int SSM_STDERR = 21;
constexpr int SSM_ATTACH_DATA = 35;

constexpr int SSM_ERROR_TYPE = 16;
