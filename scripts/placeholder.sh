# Sourced by scripts/package and scripts/install-user: whether a program file embeds the placeholder
# page in place of the interface (a build configured with ZORVIK_UI=placeholder, which cannot sign
# in), told by the page's own mark (app/platform/placeholder/index.html).

# embeds_placeholder [FILE]: status 0 when FILE, or standard input, holds the mark. Reads it whole.
embeds_placeholder() {
  [ "$(grep -caF -- '<meta name="zorvik-interface" content="absente"' "$@" || true)" != 0 ]
}
