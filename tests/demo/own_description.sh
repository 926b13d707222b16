# Sourced by the demo's tests: own_description <sdp> <file> writes to <file> the description
# <sdp> on a group and port of this run's own, set in $group and $port: the host's loopback is
# every process's, and other tests send the example descriptions' streams on it too.
own_description() {
    group=239.254.$((RANDOM % 250 + 1)).$((RANDOM % 250 + 1))
    port=$((20000 + RANDOM % 20000 * 2))
    sed -e "s/^\(m=[a-z]* \)[0-9]*/\1$port/" \
        -e "s/^\(c=IN IP4 \)[0-9.]*/\1$group/" \
        -e "s/^\(a=source-filter: incl IN IP4 \)[0-9.]*/\1$group/" "$1" >"$2"
}
