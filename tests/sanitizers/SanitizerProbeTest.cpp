// A ThreadSanitizer build with tests/tsan.supp in force still reports a race in which
// Qt (Core or Gui) copies our memory while our thread writes it, and one in which we
// read the bytes of a Qt container that another of our threads made without handing it
// over in order: the suppressions name Qt's own functions, not every memory call Qt
// makes, nor a Qt library as a whole.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "CommandOutput.h"

namespace {

TEST(ThreadSanitizer, ReportsRacesBetweenQtAndOurThreads) {
#ifndef __SANITIZE_THREAD__
    GTEST_SKIP() << "only a ThreadSanitizer build watches for races";
#else
    const char* options = std::getenv("TSAN_OPTIONS");
    ASSERT_NE(options, nullptr);
    ASSERT_NE(std::string(options).find("tsan.supp"), std::string::npos) << options;
    // Each race, and a function of Qt's that the report names.
    for (const auto& [form, copier] : {std::pair{"bytes", "QByteArray::QByteArray"},
                                       {"image", "QImage::copy"},
                                       {"handover", "QArrayData::allocate"}}) {
        SCOPED_TRACE(form);
        const auto [output, status] = commandout::run(std::string(QT_COPY_RACE_PROBE " ") + form + " 2>&1");
        ASSERT_NE(status, -1);
        EXPECT_NE(output.find("WARNING: ThreadSanitizer: data race"), std::string::npos) << output;
        EXPECT_NE(output.find(copier), std::string::npos) << output;
    }
#endif
}

}  // namespace
