// What the typed statements' tests on either store share: nullable values in short, and an event
// with every column filled beside the row that storing it first gives back.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "db/queries/records.h"

namespace pelorn::testing {

inline queries::NullableString S(std::string s) { return {std::move(s), true}; }
inline queries::NullableInt64 I(int64_t v) { return {v, true}; }
inline queries::NullableFloat64 F(double v) { return {v, true}; }

inline const queries::CreateEventParams kEventParams{
    "c-2",     "https://vc",   I(1'726'000'123), "7",
    S("vm-1"), S("web"),       S("99"),          S("datacenter-2"),
    S("DC"),   S("domain-c8"), S("CL"),          S("VSPHERE.LOCAL\\admin")};
inline const queries::Events kEventRow{1,
                                       "c-2",
                                       "https://vc",
                                       I(1'726'000'123),
                                       "7",
                                       S("vm-1"),
                                       S("99"),
                                       S("DC"),
                                       S("CL"),
                                       S("VSPHERE.LOCAL\\admin"),
                                       0,
                                       S("datacenter-2"),
                                       S("domain-c8"),
                                       S("web"),
                                       {}};

}  // namespace pelorn::testing
