// The compression settings and marks of a setup executable's two containers: the properties and
// announced dictionaries by default, and the ContainerStamp and CheckBlock word of each container,
// derived from the package id and the container's role so that the two differ and two builds of
// the same inputs with the same package id give the same bytes. Part of the packaging library
// (pack/).
#pragma once
#include <cstdint>

#include "pack/container_writer.h"
#include "pack/guid.h"

namespace qmb::pack {

constexpr uint8_t kSetupProperties = 0x5D;          // lc 3, lp 0, pb 2
constexpr uint32_t kEngineDictionary = 64u << 20;   // 64 MiB
constexpr uint32_t kPayloadDictionary = 16u << 20;  // 16 MiB

// Both containers' options with the defaults: properties kSetupProperties, announced dictionaries
// kEngineDictionary and kPayloadDictionary (the encoder's follows the preset), the given package
// id, and each container's stamp and check word, a function of the package id and the role
// ("engine", "payload"), different between the two.
void DefaultContainerOptions(const Guid& package_id, ContainerOptions* engine,
                             ContainerOptions* payload);

}  // namespace qmb::pack
