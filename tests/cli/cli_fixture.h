// qxcli run in-process, as a test sees it: the exit code and both streams.
#pragma once

#include <functional>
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
    std::ostringstream out;
    Outcome o = runInto(std::move(words), out);
    o.out = out.str();
    return o;
  }

  // The same with standard output @out and its closing step @close; Outcome::out stays empty.
  static Outcome runInto(std::vector<std::string> words, std::ostream& out,
                         const std::function<bool()>& close = {}) {
    words.insert(words.begin(), "qxcli");
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::ostringstream err;
    Outcome o;
    o.code = qxcli_main(static_cast<int>(words.size()), argv.data(), out, err, close);
    o.err = err.str();
    return o;
  }
};

}  // namespace qxtest
