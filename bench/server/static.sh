#!/bin/sh
# ardil-server benchmark: cost of compressed answers (client library, index.html, 200-row select) per Accept-Encoding.
exec node "$(dirname "$0")/static.mjs" "$@"
