// Whether the calling thread is the dispatch loop of the node behind a Proxy. Code that posts work
// to the loop and waits for it runs the work in place instead when this holds, since the loop
// cannot wait for itself.
#pragma once

namespace tarn::cluster::node {

class Proxy;

// False for a null proxy and for a proxy that is not a node's.
bool OnDispatchLoop(const Proxy* proxy);

}  // namespace tarn::cluster::node
