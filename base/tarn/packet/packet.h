// The client packet framing: the frame in which a client message (route, seq, body) travels
// between a client, a gate and a node.
//
//   size (4) | header (1) | route (rb) | seq (sb) | body
//
// size counts every byte after itself; the header's bit 7 marks a heartbeat. Widths and byte
// order come from etc.packet.*. A body may be encrypted: 1, "B", a 4-byte big-endian Unix time
// in seconds, then the ciphertext; UnpackMessage opens it when handed an encryptor.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "tarn/core/buffer/buffer.h"
#include "tarn/crypto/crypto.h"
#include "tarn/errors/error.h"
#include "tarn/utils/xtime/xtime.h"

namespace tarn::packet {

using buffer::ByteOrder;
using buffer::ByteSpan;
using ByteVec = std::vector<uint8_t>;

inline constexpr int defaultSizeBytes = 4;
inline constexpr int defaultHeaderBytes = 1;
inline constexpr int defaultRouteBytes = 2;
inline constexpr int defaultSeqBytes = 2;
inline constexpr int64_t defaultBufferBytes = 5000;
inline constexpr int defaultHeartbeatTimeBytes = 8;
inline constexpr uint8_t dataBit = 0;
inline constexpr uint8_t heartbeatBit = 128;

inline constexpr uint8_t encryptedFlag = 1;
inline constexpr uint8_t unencryptedFlag = 0;
inline constexpr uint8_t magicByte = 66;
inline constexpr int timestampSize = 4;

struct Message {
  int32_t Seq = 0;
  int32_t Route = 0;
  // The body. After an unpack it shares the frame's storage; a decrypted body lives in holder.
  ByteSpan Buffer;
  std::shared_ptr<const ByteVec> holder;
};

struct options {
  ByteOrder byteOrder = ByteOrder::BigEndian;
  int routeBytes = defaultRouteBytes;
  int seqBytes = defaultSeqBytes;
  int64_t bufferBytes = defaultBufferBytes;
  bool heartbeatTime = false;
  // Not a setting: where the heartbeat time and the oversize window come from.
  const xtime::Clock* clock = &xtime::SystemClock();
};

using Option = std::function<void(options&)>;
Option WithByteOrder(ByteOrder order);
Option WithRouteBytes(int n);
Option WithSeqBytes(int n);
Option WithBufferBytes(int64_t n);
Option WithHeartbeatTime(bool on);
Option WithClock(const xtime::Clock* clock);

// The options from etc.packet.*.
options DefaultOptions();

// A byte stream. Read fills some of p and returns how much; at the end of the data it returns
// (0, buffer::ErrEOF).
class Stream {
 public:
  virtual ~Stream() = default;
  [[nodiscard]] virtual std::pair<size_t, Error> Read(std::span<uint8_t> p) = 0;
};

// Reads exactly p.size() bytes: ErrEOF when the stream ended before the first byte,
// ErrUnexpectedEOF when it ended inside, any other stream error as it came.
Error ReadFull(Stream& s, std::span<uint8_t> p);

class Packer {
 public:
  virtual ~Packer() = default;
  [[nodiscard]] virtual std::pair<bool, Error> CheckHeartbeat(ByteSpan data) const = 0;
  [[nodiscard]] virtual std::pair<std::shared_ptr<buffer::NocopyBuffer>, Error> PackBuffer(
      const Message& message) const = 0;
  [[nodiscard]] virtual std::pair<ByteVec, Error> PackHeartbeat() const = 0;
  [[nodiscard]] virtual std::pair<ByteVec, Error> PackMessage(const Message& message) const = 0;
  // One frame read from the stream, or none (and no error) for a size of 0.
  [[nodiscard]] virtual std::pair<std::shared_ptr<buffer::Buffer>, Error> ReadBuffer(Stream& s) = 0;
  [[nodiscard]] virtual std::pair<ByteVec, Error> ReadMessage(Stream& s) const = 0;
  [[nodiscard]] virtual std::pair<Message, Error> UnpackMessage(ByteSpan data) const = 0;
};

class defaultPacker final : public Packer {
 public:
  // The options must be valid (NewPacker checks them).
  explicit defaultPacker(options opts);

  [[nodiscard]] std::pair<bool, Error> CheckHeartbeat(ByteSpan data) const override;
  [[nodiscard]] std::pair<std::shared_ptr<buffer::NocopyBuffer>, Error> PackBuffer(
      const Message& message) const override;
  [[nodiscard]] std::pair<ByteVec, Error> PackHeartbeat() const override;
  [[nodiscard]] std::pair<ByteVec, Error> PackMessage(const Message& message) const override;
  [[nodiscard]] std::pair<std::shared_ptr<buffer::Buffer>, Error> ReadBuffer(Stream& s) override;
  [[nodiscard]] std::pair<ByteVec, Error> ReadMessage(Stream& s) const override;
  [[nodiscard]] std::pair<Message, Error> UnpackMessage(ByteSpan data) const override;

  const options& Options() const { return opts_; }

 private:
  Error CheckPack(const Message& m) const;
  void WriteHead(uint8_t* p, const Message& m, size_t body) const;
  // The size field of a stream frame; a frame that is too large is refused here, before any
  // allocation.
  Error CheckReadSize(uint32_t size) const;
  // The same through the oversize counter (ReadBuffer).
  Error CheckReadSizeCounted(uint32_t size);
  int64_t Now() const;

  options opts_;
  ByteVec heartbeat_;
  std::mutex limit_mu_;
  int32_t limit_count_ = 0;
  int64_t limit_time_ = 0;
};

// Builds a packer from the settings and the option setters; bad widths or a negative size limit
// end the process (fatal).
std::shared_ptr<defaultPacker> NewPacker(std::initializer_list<Option> opts = {});

// Unpacks with a packer and opens encrypted bodies, refusing those older or newer than maxAge.
class EncryptedPacker {
 public:
  explicit EncryptedPacker(std::shared_ptr<Packer> packer,
                           const xtime::Clock* clock = &xtime::SystemClock());
  [[nodiscard]] std::pair<Message, Error> UnpackMessage(ByteSpan data,
                                                        const crypto::Encryptor* encryptor) const;
  // The plain body of an encrypted one.
  [[nodiscard]] std::pair<ByteVec, Error> Decrypt(ByteSpan body,
                                                  const crypto::Encryptor& encryptor) const;

 private:
  std::shared_ptr<Packer> packer_;
  std::chrono::seconds maxAge_{120};
  const xtime::Clock* clock_;
};

std::shared_ptr<EncryptedPacker> NewEncryptedPacker(std::shared_ptr<Packer> packer);

// Builds the process-wide packers from etc.packet.*; start-up calls it once the settings and
// the logger exist. Before it, the package functions build them on first use.
void Init();

// The process-wide packer.
defaultPacker& GlobalPacker();
// Without an encryptor: the process-wide packer; with one: the process-wide encrypted packer.
[[nodiscard]] std::pair<Message, Error> UnpackMessage(ByteSpan data,
                                                      const crypto::Encryptor* encryptor = nullptr);
[[nodiscard]] std::pair<std::shared_ptr<buffer::NocopyBuffer>, Error> PackBuffer(
    const Message& message);

}  // namespace tarn::packet
