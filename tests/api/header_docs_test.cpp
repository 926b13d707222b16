// The public header is the user's manual: every kvox_ function declared in it carries a comment
// right above it, and the comment of a function that answers a kvox_status_t lists the statuses
// it answers, each a status the enumeration has.
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace {

std::string read_header() {
    std::ifstream in(KVOX_PUBLIC_HEADER);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The names of the kvox_status_t enumeration.
std::set<std::string> status_names(const std::string& header) {
    std::smatch block;
    const bool found =
        std::regex_search(header, block, std::regex(R"(typedef enum \{([^}]*)\} kvox_status_t;)"));
    std::set<std::string> names;
    if (!found)
        return names;
    const std::string body = block[1];
    const std::regex name(R"((KVOX_\w+)\s*=)");
    for (std::sregex_iterator it(body.begin(), body.end(), name), end; it != end; ++it)
        names.insert((*it)[1]);
    return names;
}

// The comment that ends right before `pos`, with only white space between; empty if none.
std::string comment_before(const std::string& header, size_t pos) {
    size_t end = header.find_last_not_of(" \t\n", pos == 0 ? 0 : pos - 1);
    if (end == std::string::npos || end < 1 || header.compare(end - 1, 2, "*/") != 0)
        return {};
    const size_t start = header.rfind("/*", end - 1);
    return start == std::string::npos ? std::string{} : header.substr(start, end + 1 - start);
}

} // namespace

TEST(HeaderDocs, EveryFunctionSaysWhatItAnswers) {
    const std::string header = read_header();
    ASSERT_FALSE(header.empty()) << "cannot read " << KVOX_PUBLIC_HEADER;
    const std::set<std::string> statuses = status_names(header);
    ASSERT_GT(statuses.size(), 20u) << "the kvox_status_t enumeration was not found";

    const std::regex declaration(R"(KVOX_API\s+([^;(]*?)\b(\w+)\s*\()");
    const std::regex status_token(R"(KVOX_(?:OK|ERR_\w+)\b)");
    size_t declared = 0;
    for (std::sregex_iterator it(header.begin(), header.end(), declaration), end; it != end; ++it) {
        ++declared;
        const std::string returns = (*it)[1];
        const std::string name = (*it)[2];
        if (name.rfind("kvox_", 0) != 0)
            continue;
        const std::string doc = comment_before(header, static_cast<size_t>(it->position()));
        if (doc.empty()) {
            ADD_FAILURE() << name << " has no comment right above its declaration";
            continue;
        }
        if (returns.find("kvox_status_t") == std::string::npos) {
            EXPECT_NE(doc.find("no status"), std::string::npos)
                << name << " answers no kvox_status_t: its comment should say \"no status\"";
            continue;
        }
        const size_t listed = doc.find("Statuses:");
        if (listed == std::string::npos) {
            ADD_FAILURE() << name << ": its comment lists no \"Statuses:\"";
            continue;
        }
        const std::string list = doc.substr(listed);
        EXPECT_NE(list.find("KVOX_ERR_"), std::string::npos)
            << name << ": its \"Statuses:\" name no KVOX_ERR_ status";
        for (std::sregex_iterator t(doc.begin(), doc.end(), status_token), none; t != none; ++t)
            EXPECT_TRUE(statuses.count(t->str()))
                << name << ": its comment names " << t->str() << ", which is no status";
    }
    // Every declaration was read: a form the pattern missed would go unchecked.
    size_t api_macros = 0;
    for (size_t at = header.find("KVOX_API "); at != std::string::npos;
         at = header.find("KVOX_API ", at + 1))
        ++api_macros;
    EXPECT_EQ(declared, api_macros) << "declarations the check could not read";
    EXPECT_GT(declared, 40u);
}

// Statuses the code answers in cases once listed nowhere: each stays in its function's list.
TEST(HeaderDocs, ListsStatusesOnceLeftOut) {
    const std::string header = read_header();
    ASSERT_FALSE(header.empty()) << "cannot read " << KVOX_PUBLIC_HEADER;
    struct Case {
        const char* function;
        const char* status;
    };
    const Case cases[] = {
        {"kvox_in_attach_flow", "KVOX_ERR_RESOURCE_LIMIT"},    // no descriptor for the channel
        {"kvox_in_attach_flow_ex", "KVOX_ERR_RESOURCE_LIMIT"}, // the same, for eCPRI
        {"kvox_get_event_channel", "KVOX_ERR_NOT_READY"},      // no channel made yet
        {"kvox_get_event_channel", "KVOX_ERR_INTERNAL"},       // no shared descriptor
        {"kvox_in_create_stream", "KVOX_ERR_MEM_REGISTRATION"},
        {"kvox_request_notification", "KVOX_ERR_BUSY"},     // completions wait
        {"kvox_request_notification", "KVOX_ERR_INTERNAL"}, // the channel cannot be read
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.function);
        std::smatch at;
        ASSERT_TRUE(std::regex_search(
            header, at,
            std::regex(std::string(R"(KVOX_API\s+[^;(]*?\b)") + c.function + R"(\s*\()")));
        const std::string doc = comment_before(header, static_cast<size_t>(at.position()));
        const size_t listed = doc.find("Statuses:");
        ASSERT_NE(listed, std::string::npos);
        EXPECT_TRUE(
            std::regex_search(doc.substr(listed), std::regex(std::string(c.status) + R"(\b)")))
            << c.status << " is not listed";
    }
}
