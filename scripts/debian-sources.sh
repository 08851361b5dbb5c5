# Debian's source packages for the cross builds, sourced by a build script
# after it sets DEPS (its dependency folder under build/). A private sources
# list is made from the machine's own entries for its release (type deb
# turned into deb-src), so that neither a host name lands in the repository
# nor the machine's apt configuration changes. fetch_source PACKAGE unpacks
# a package into $DEPS/src/PACKAGE-VERSION once and prints that folder.

APT=$DEPS/apt
APT_OPTIONS=(-o Dir::Etc::SourceList="$APT/sources.list" -o Dir::Etc::SourceParts="$APT/sources.list.d"
  -o Dir::State::Lists="$APT/lists" -o Dir::Cache="$APT/cache")
apt_private() { apt-get "${APT_OPTIONS[@]}" "$@"; }
apt_cache_private() { apt-cache "${APT_OPTIONS[@]}" "$@"; }

prepare_sources() {
  [[ -f $APT/ready ]] && return
  local codename
  codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
  rm -rf "$APT" && mkdir -p "$APT/sources.list.d" "$APT/lists/partial" "$APT/cache/archives/partial"
  : >"$APT/sources.list"
  local suites="$codename $codename-updates $codename-security"
  if [[ -f /etc/apt/sources.list ]]; then
    awk -v suites="$suites" 'BEGIN { split(suites, s, " "); for (i in s) ok[s[i]] = 1 }
      $1 == "deb" { n = 2; if ($2 ~ /^\[/) { while ($n !~ /\]$/) n++; n++ }
                    if (ok[$(n + 1)]) { $1 = "deb-src"; print } }' /etc/apt/sources.list >>"$APT/sources.list"
  fi
  local file
  for file in /etc/apt/sources.list.d/*.sources; do
    [[ -f $file ]] || continue
    # Keep the stanzas of this release only; their other suites are dropped.
    awk -v suites="$suites" 'BEGIN { split(suites, s, " "); for (i in s) ok[s[i]] = 1; RS = ""; ORS = "\n\n" }
      { keep = 0; out = ""; n = split($0, lines, "\n")
        for (i = 1; i <= n; i++) {
          line = lines[i]
          if (line ~ /^Suites:/) { m = split(substr(line, 8), words, " "); kept = ""
            for (j = 1; j <= m; j++) if (ok[words[j]]) kept = kept " " words[j]
            if (kept == "") { keep = -1 } else { line = "Suites:" kept; if (keep == 0) keep = 1 } }
          if (line ~ /^Types:/) line = "Types: deb-src"
          out = out line "\n" }
        if (keep == 1) print out }' "$file" >"$APT/sources.list.d/$(basename "$file")"
  done
  apt_private update -qq
  touch "$APT/ready"
}

fetch_source() {
  local package=$1 version folder
  version=$(apt_cache_private showsrc "$package" 2>/dev/null | awk '/^Version:/ { print $2; exit }')
  [[ -n $version ]] || { echo "debian-sources: no source package $package" >&2; exit 1; }
  folder=$DEPS/src/$package-${version//[:~]/_}
  if [[ ! -f $folder/.unpacked ]]; then
    rm -rf "$folder" "$DEPS/src/download" && mkdir -p "$DEPS/src/download"
    (cd "$DEPS/src/download" && apt_private source -qq "$package=$version" >/dev/null)
    local unpacked
    unpacked=$(find "$DEPS/src/download" -mindepth 1 -maxdepth 1 -type d | head -1)
    mv "$unpacked" "$folder"
    rm -rf "$DEPS/src/download"
    touch "$folder/.unpacked"
  fi
  echo "$folder"
}
