#pragma once

namespace testsupport {

// Moves the calling thread, and every thread and process it starts from now
// on, into a network namespace of its own with only loopback up: nothing it
// runs can reach beyond the machine. False where namespaces are not allowed.
bool enter_private_network();

}  // namespace testsupport
