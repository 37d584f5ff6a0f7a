// The interface of a part run by the Container, and a do-nothing base to build one on.
//
// No operation returns an error: a component that cannot go on says so through the logger, whose
// fatal level ends the process.
#pragma once

#include <string>

namespace tarn::component {

class Component {
 public:
  virtual ~Component() = default;
  virtual void Close() = 0;
  virtual void Destroy() = 0;
  virtual void Init() = 0;
  virtual std::string Name() const = 0;
  virtual void Start() = 0;
};

// A component named "base" that does nothing; derive from it and replace what you need.
class Base : public Component {
 public:
  void Close() override {}
  void Destroy() override {}
  void Init() override {}
  std::string Name() const override { return "base"; }
  void Start() override {}
};

}  // namespace tarn::component
