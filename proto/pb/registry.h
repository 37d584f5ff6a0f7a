// Start-up registration of the schema files of package `pb`.
//
// The generated code hands every file's serialized descriptor to the protobuf runtime when the
// library loads; building the descriptors from them is lazy. Register builds all of them once on
// the start-up path, imported files before the files that import them, so that a missing or
// broken schema file stops the start instead of failing the first message that needs it.
#pragma once

#include <string>
#include <vector>

#include "tarn/errors/error.h"

namespace tarn::pbreg {

// The schema files of the package, in the order of their names.
const std::vector<std::string>& FileNames();

// The order in which Register builds the files: FileNames() with every file's imports moved in
// front of it (each file once).
std::vector<std::string> RegistrationOrder();

// Builds every schema file in RegistrationOrder() and sets up the generated class of each of its
// message types. Repeated calls do nothing more. The error names the first file that the
// generated code does not carry or that does not build, or the first type without a class.
Error Register();

// What Register does for the given files, each time it is called.
Error Check(const std::vector<std::string>& files);

}  // namespace tarn::pbreg
