// The tools name a status as the public header does: every value of the header's enumeration by
// its own name, read from the header itself, so that a status added there and not here fails.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "tools/media/status_text.h"

namespace kestavox::media {
namespace {

// The enumerators of kvox_status_t as the header declares them: name and value.
std::map<int, std::string> header_statuses() {
    std::ifstream in(KVOX_SOURCE_DIR "/include/kestavox.h");
    std::stringstream text;
    text << in.rdbuf();
    const std::string header = text.str();
    const size_t end = header.find("} kvox_status_t;");
    const size_t begin = header.rfind("typedef enum {", end);
    std::map<int, std::string> statuses;
    if (end == std::string::npos || begin == std::string::npos)
        return statuses;
    const std::string body = header.substr(begin, end - begin);
    const std::regex enumerator(R"((KVOX_[A-Z0-9_]+)\s*=\s*(\d+))");
    for (auto it = std::sregex_iterator(body.begin(), body.end(), enumerator);
         it != std::sregex_iterator(); ++it)
        statuses[std::stoi((*it)[2])] = (*it)[1];
    return statuses;
}

TEST(StatusText, EveryStatusOfTheHeaderIsNamedAsTheHeaderNamesIt) {
    const std::map<int, std::string> statuses = header_statuses();
    ASSERT_GT(statuses.size(), 20u) << "the header's status enumeration was not found";
    for (int value = -1; value <= 128; ++value) {
        SCOPED_TRACE(value);
        const char* name = status_name(static_cast<kvox_status_t>(value));
        const auto it = statuses.find(value);
        if (it == statuses.end())
            EXPECT_EQ(name, nullptr) << name;
        else
            EXPECT_STREQ(name, it->second.c_str());
    }
}

TEST(StatusText, ACallsAnswerCarriesTheNumberAndTheName) {
    const struct {
        int status;
        const char* text;
    } cases[] = {
        {50, "kvox_out_create_stream answered 50 (KVOX_ERR_BAD_PARAM_MIX)"},
        {8, "kvox_out_create_stream answered 8 (KVOX_ERR_NO_SUITABLE_DEVICE)"},
        {12, "kvox_out_create_stream answered 12"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(status_text("kvox_out_create_stream", static_cast<kvox_status_t>(c.status)),
                  c.text);
}

} // namespace
} // namespace kestavox::media
