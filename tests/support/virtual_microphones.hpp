#pragma once
// Microphones added to the test sound server for one test: each is a null
// sink whose monitor is remapped into a source with a description, so that
// audio played into the sink is what the source records. Everything added is
// unloaded, and the default source put back, when the object goes, also when
// the test fails.
#include <optional>
#include <string>
#include <vector>

namespace zemti::testing {

class VirtualMicrophones {
 public:
  VirtualMicrophones() = default;
  ~VirtualMicrophones();
  VirtualMicrophones(const VirtualMicrophones&) = delete;
  VirtualMicrophones& operator=(const VirtualMicrophones&) = delete;

  // Adds source `source` described `description`, fed by the sink "<source>_in"
  // (48 kHz stereo). False when the server refuses.
  bool add(const std::string& source, const std::string& description);
  // Unloads one added source and its sink.
  bool remove(const std::string& source);
  // Makes a source the server's default until this object goes.
  bool set_default_source(const std::string& source);
  // The sink that feeds an added source.
  static std::string sink_of(const std::string& source) { return source + "_in"; }

 private:
  struct Added {
    std::string source;
    std::string sink_module;
    std::string source_module;
  };
  std::vector<Added> added_;
  std::string old_default_;
};

// Runs a program (looked up on PATH) and returns its standard output with the
// trailing line end removed, or nothing when it did not exit with status 0.
std::optional<std::string> command_output(std::vector<std::string> args);

}  // namespace zemti::testing
