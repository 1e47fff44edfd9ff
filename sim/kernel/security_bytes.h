// Security descriptors between their data form (win::SecurityDescriptor) and Windows' binary
// layout (SIDs, ACLs, absolute and self-relative descriptors).
#pragma once

#include <string>
#include <vector>

#include "win/security.h"

namespace sim {

// "S-1-5-32-545" as SID bytes; empty when the text is no SID.
std::vector<win::BYTE> SidBytes(const std::string& sidText);
// The size of a valid SID at `sid`, 0 when it is not valid (read only up to `limit` bytes).
std::size_t SidSize(const void* sid, std::size_t limit);
std::string SidText(const void* sid);

// The ACL's bytes in use (header and entries), 0 when it is not a valid ACL.
std::size_t AclBytesInUse(const win::ACL* acl);

// The parts named in `info` as a self-relative descriptor.
std::vector<win::BYTE> SelfRelativeDescriptor(const win::SecurityDescriptor& sd, win::DWORD info);
// Reads a descriptor in either form; false when it is not valid.
bool ReadDescriptor(const void* descriptor, win::SecurityDescriptor& out);

}  // namespace sim
