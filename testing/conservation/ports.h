// A port below the kernel's range for outgoing connections, held for the life of the claim: a
// program started on it can be started on it again. Two runs at once never hold the same one:
// each claims its ports with a lock on a file named for the port (freed when the claim ends or
// the process dies), and a port something is listening on is passed over.
//
//   PortClaim p = PortClaim::Take();   // p.Port() == 0: none could be had
#pragma once

namespace conservation {

class PortClaim {
 public:
  PortClaim() = default;
  ~PortClaim();
  PortClaim(PortClaim&& o) noexcept;
  PortClaim& operator=(PortClaim&& o) noexcept;
  PortClaim(const PortClaim&) = delete;
  PortClaim& operator=(const PortClaim&) = delete;

  static PortClaim Take();
  int Port() const { return port_; }

 private:
  int port_ = 0;
  int lock_ = -1;
};

}  // namespace conservation
