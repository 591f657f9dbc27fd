// qxcli run in-process, as a test sees it: the exit code and both streams.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qxcli.h"
#include "support/library_fixture.h"

namespace qxtest {

struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
  nlohmann::json parsed() const { return nlohmann::json::parse(out); }  // throws when the output is no JSON
};

class CliTest : public LibraryTest {
 protected:
  // Runs "qxcli WORDS..." on the fixture's emulated machine.
  static Outcome run(std::vector<std::string> words) {
    words.insert(words.begin(), "qxcli");
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::ostringstream out, err;
    Outcome o;
    o.code = qxcli_main(static_cast<int>(words.size()), argv.data(), out, err);
    o.out = out.str();
    o.err = err.str();
    return o;
  }
};

}  // namespace qxtest
