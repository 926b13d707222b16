// The public header is the user's manual: every kvox_ function declared in it carries a comment
// right above it, and the comment of a function that answers a kvox_status_t lists the statuses
// it answers, each a status the enumeration has.
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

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

namespace {

// The entries of a "Statuses:" list: each status named at the head of an entry, with the words
// that follow it up to the next entry ("; KVOX_...").
std::vector<std::pair<std::string, std::string>> status_entries(const std::string& doc) {
    std::vector<std::pair<std::string, std::string>> entries;
    const size_t listed = doc.find("Statuses:");
    if (listed == std::string::npos)
        return entries;
    // The comment's line breaks and leading stars are no part of the words.
    const std::string list =
        std::regex_replace(doc.substr(listed + 9), std::regex(R"(\s*\n\s*\*?\s*)"), " ");
    const std::regex head(R"((?:^|;)\s*(KVOX_(?:OK|ERR_\w+))\b)");
    std::vector<std::pair<size_t, std::string>> heads;
    for (std::sregex_iterator it(list.begin(), list.end(), head), end; it != end; ++it)
        heads.emplace_back(static_cast<size_t>(it->position(1) + it->length(1)), (*it)[1]);
    for (size_t i = 0; i < heads.size(); ++i) {
        const size_t stop =
            i + 1 < heads.size() ? list.rfind(';', heads[i + 1].first) : list.size();
        entries.emplace_back(heads[i].second, list.substr(heads[i].first, stop - heads[i].first));
    }
    return entries;
}

// The comment right above the declaration of `function`; empty when there is none.
std::string doc_of(const std::string& header, const std::string& function) {
    std::smatch at;
    if (!std::regex_search(header, at,
                           std::regex(R"(KVOX_API\s+[^;(]*?\b)" + function + R"(\s*\()")))
        return {};
    return comment_before(header, static_cast<size_t>(at.position()));
}

} // namespace

// Statuses the code answers in cases once listed nowhere, or listed under another status: each
// stays in its function's list, and a case the table names (`what`, words of its entry) is
// listed under that status and no other.
TEST(HeaderDocs, ListsStatusesOnceLeftOut) {
    const std::string header = read_header();
    ASSERT_FALSE(header.empty()) << "cannot read " << KVOX_PUBLIC_HEADER;
    struct Case {
        const char* function;
        const char* status;
        const char* what; // nullptr: listed at all
    };
    const Case cases[] = {
        {"kvox_in_attach_flow", "KVOX_ERR_RESOURCE_LIMIT", "no descriptor left"},
        {"kvox_in_attach_flow_ex", "KVOX_ERR_RESOURCE_LIMIT", "no descriptor is left"},
        {"kvox_get_event_channel", "KVOX_ERR_NOT_READY", "no flow attached"},
        {"kvox_get_event_channel", "KVOX_ERR_INTERNAL", "shared descriptor"},
        {"kvox_in_create_stream", "KVOX_ERR_MEM_REGISTRATION", nullptr},
        {"kvox_request_notification", "KVOX_ERR_BUSY", "completions wait"},
        {"kvox_request_notification", "KVOX_ERR_INTERNAL", "cannot be read"},
        // The media extraction refuses a stream it cannot address before the stream checks
        // its port: a description without c= is one the library cannot use.
        {"kvox_out_create_stream", "KVOX_ERR_BAD_PARAM_MIX", "no connection line (c="},
        {"kvox_out_create_stream", "KVOX_ERR_BAD_PARAM_1", "port 0"},
        {"kvox_out_create_stream", "KVOX_ERR_BAD_PARAM_2", "first size is 0"},
        {"kvox_out_commit", "KVOX_ERR_BAD_PARAM_2", "nothing is sent, the chunk stays handed out"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.function) + " " + c.status);
        const std::string doc = doc_of(header, c.function);
        ASSERT_FALSE(doc.empty()) << "no comment";
        const auto entries = status_entries(doc);
        ASSERT_FALSE(entries.empty()) << "no \"Statuses:\" list";
        bool listed = false, said = false;
        for (const auto& [status, words] : entries) {
            if (status == c.status) {
                listed = true;
                said = said || (c.what && words.find(c.what) != std::string::npos);
            } else if (c.what) {
                EXPECT_EQ(words.find(c.what), std::string::npos)
                    << "\"" << c.what << "\" is listed under " << status;
            }
        }
        EXPECT_TRUE(listed) << c.status << " is not listed";
        if (c.what) {
            EXPECT_TRUE(said) << "\"" << c.what << "\" is not listed under " << c.status;
        }
    }
}
