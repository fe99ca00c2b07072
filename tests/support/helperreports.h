// Sanitizer reports of the programs a test starts fail that test (the test
// programs' entry point collects them). A test that feeds a helper input its
// third-party library is known to crash on, where the helper's own process is
// the containment, says so for its duration by naming texts that every such
// report holds; any other report still fails it.
#pragma once

#include <string>
#include <vector>

namespace velmora::test {

class ExpectedHelperCrash {
public:
    explicit ExpectedHelperCrash(std::vector<std::string> marks);
    ~ExpectedHelperCrash();
    ExpectedHelperCrash(const ExpectedHelperCrash&) = delete;
    ExpectedHelperCrash& operator=(const ExpectedHelperCrash&) = delete;
};

} // namespace velmora::test
