#pragma once

#include <cstdint>

namespace fnrt::valuestream {

// Names a type within one direction of one connection.
using TypeId = std::int32_t;

// Predefined TypeIds, the same in every process; never defined on the wire.
inline constexpr TypeId kBoolId = 1;
inline constexpr TypeId kIntId = 2;
inline constexpr TypeId kUintId = 3;
inline constexpr TypeId kFloatId = 4;
inline constexpr TypeId kBytesId = 5;
inline constexpr TypeId kStringId = 6;
inline constexpr TypeId kComplexId = 7;
inline constexpr TypeId kInterfaceId = 8;
// 9 to 15 are reserved.
inline constexpr TypeId kTypeDefinitionId = 16;
inline constexpr TypeId kArrayDefId = 17;
inline constexpr TypeId kCommonDefId = 18;
inline constexpr TypeId kSliceDefId = 19;
inline constexpr TypeId kStructDefId = 20;
inline constexpr TypeId kFieldDefId = 21;
inline constexpr TypeId kFieldDefListId = 22;
inline constexpr TypeId kMapDefId = 23;
inline constexpr TypeId kEncoderDefId = 24;
// 25 to 64 are never assigned; a peer may define TypeIds from 64 up.
inline constexpr TypeId kFirstPeerTypeId = 64;
inline constexpr TypeId kFirstRegisteredTypeId = 65;

}  // namespace fnrt::valuestream
