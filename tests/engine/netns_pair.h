// Two network namespaces joined by a veth pair, made by scripts/netns_pair.sh for one test and
// removed afterwards, and the means to run the calling thread in either of them.
#pragma once

#include <string>

namespace kestavox::swa::test {

class NetnsPair {
public:
    NetnsPair();
    ~NetnsPair();
    NetnsPair(const NetnsPair&) = delete;
    NetnsPair& operator=(const NetnsPair&) = delete;

    // Makes the pair; false with the reason when this process may not (no root, no `ip`, no
    // namespaces in this container).
    bool up(std::string& why);
    // Names of the namespaces, which are also the names of the veth ends inside them.
    const std::string& a() const { return m_a; }
    const std::string& b() const { return m_b; }
    // Moves the calling thread into a namespace of the pair, or back to where it started.
    bool enter(const std::string& ns);
    bool go_home();

private:
    std::string m_name;
    std::string m_a;
    std::string m_b;
    int m_home = -1;
    bool m_up = false;
};

} // namespace kestavox::swa::test
