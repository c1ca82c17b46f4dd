# Shell helpers of the scripts, sourced by them (not run on its own).

# How many compiles a build runs at once: one a core, but no more than the
# memory available now holds at MIB_PER_JOB mebibytes each (a compile unit of
# the player takes up to 1.9 GB optimised, 2.8 GB sanitised: a small box of 4
# cores and 4 GB would run out of memory with a job a core); at least one.
#   bx_build_jobs MIB_PER_JOB [MEMINFO_FILE] [CORES]
bx_build_jobs() {
  local per_job=$1 meminfo=${2:-/proc/meminfo} cores=${3:-$(nproc)} kb jobs
  kb=$(awk '/^MemAvailable:/ { print $2 }' "$meminfo" 2>/dev/null || true)
  if [[ -z $kb ]]; then
    jobs=$cores  # a system that does not say: the cores alone
  else
    jobs=$((kb / (per_job * 1024)))
  fi
  ((jobs <= cores)) || jobs=$cores
  ((jobs >= 1)) || jobs=1
  echo "$jobs"
}

# npm's fetches, bounded: one retry 2 to 5 s after a failure (npm's own
# default is two, 10 and 60 s apart) and 30 s without a byte of an answer.
bx_npm_fetch=(--fetch-retries=1 --fetch-retry-mintimeout=2000 --fetch-retry-maxtimeout=5000 --fetch-timeout=30000)

# Whether npm's registry takes a connection within 15 s; when it does not,
# says so with the system's reason and answers false. npm itself has no limit
# on a connection: where the packets to the registry are dropped it waits
# for the system's own, about two minutes an attempt. Through a proxy npm
# reaches the registry its own way, and the check is left to npm.
#   bx_npm_registry_reachable WHO
bx_npm_registry_reachable() {
  local who=$1 registry proxy
  registry=$(npm config get registry 2>/dev/null || echo https://registry.npmjs.org/)
  proxy=$(npm config get https-proxy 2>/dev/null || true)
  [[ $proxy == null || $proxy == undefined ]] && proxy=
  proxy+=${HTTPS_PROXY:-}${https_proxy:-}${HTTP_PROXY:-}${http_proxy:-}
  [[ -z $proxy ]] || return 0
  node -e '
    const url = new URL(process.argv[1]);
    const port = url.port || (url.protocol === "http:" ? 80 : 443);
    const socket = require("net").connect({ host: url.hostname, port, timeout: 15000 });
    const fail = (why) => { console.error(process.argv[2] + ": cannot connect to " + url.hostname + ":" + port + ": " + why); process.exit(1); };
    socket.on("connect", () => { socket.destroy(); process.exit(0); });
    socket.on("timeout", () => fail("no answer within 15 s"));
    socket.on("error", (e) => fail(e.message));
  ' "$registry" "$who" || {
    echo "$who: the npm registry $registry cannot be reached" >&2
    return 1
  }
}
