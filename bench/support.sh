# Set-up shared by the benchmark scripts: the work directory, ports and SSH
# server of those that start their own servers on 127.0.0.1 (clone-vs-git,
# deploy-vs-shell, cache-vs-fresh), and the kubectl stand-in and the floor
# it is measured against (local-folder, render-run, deploy-vs-shell).
# Sourced, not run: it only defines functions, for callers under
# `set -euo pipefail`.
#
# A caller whose messages start with its name sets bench_name to it; the
# messages below then start the same way.

# Makes the work directory $work, readable by everyone (sshd serves the
# repositories in it as the user "git"), and has the script, when it exits,
# stop every process whose id it added to $pids and remove $work.
make_work_dir() {
  work=$(mktemp -d /tmp/quorvane-bench-XXXXXX)
  chmod 755 "$work"
  pids=()
  trap cleanup EXIT
}
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}

# Compiles into directory $1 the kubectl stand-in that does nothing but exit 0.
make_null_kubectl() {
  printf 'int main(void) { return 0; }\n' >"$1/kubectl.c"
  cc -O2 -o "$1/kubectl" "$1/kubectl.c"
  rm "$1/kubectl.c"
}

# Compiles into $1 the floor of a run's kubectl calls: `$1 PROGRAM COUNT`
# starts PROGRAM COUNT times, one after the other, with the arguments of an
# apply, and waits for each; it fails if one fails.
make_spawn_floor() {
  cat >"$1.c" <<'C'
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
extern char **environ;
int main(int argc, char **argv) {
  int count = atoi(argv[2]);
  char *args[] = {"kubectl", "-n", "bench", "apply", "-f", "/tmp/quorvane-bench-file", NULL};
  for (int i = 0; i < count; i++) {
    pid_t pid;
    if (posix_spawn(&pid, argv[1], NULL, NULL, args, environ) != 0) return 1;
    int status;
    if (waitpid(pid, &status, 0) < 0 || status != 0) return 1;
  }
  return 0;
}
C
  cc -O2 -o "$1" "$1.c"
  rm "$1.c"
}

# Prints a TCP port of 127.0.0.1 that was free a moment ago.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
# Returns once something accepts connections on port $1 of 127.0.0.1; ends
# the script after about ten seconds without.
wait_port() {
  for _ in $(seq 200); do
    if python3 -c "import socket; socket.create_connection(('127.0.0.1', $1), 1)" 2>/dev/null; then
      return 0
    fi
    sleep 0.05
  done
  echo "${bench_name:+$bench_name: }nothing answers on port $1" >&2
  exit 1
}

# Starts an ssh-agent holding a fresh key, and an sshd on a free port of
# 127.0.0.1 that lets that key in as the local user "git" only (created when
# missing, hence root), with safe.directory=* in the environment of its
# sessions, so that git there serves repositories it does not own. Each
# argument is one more line of sshd's configuration. Afterwards SSH_AUTH_SOCK
# (exported) names the agent, ssh_port is sshd's port, and HOME (exported) is
# $home, whose .ssh/known_hosts holds sshd's host key for [127.0.0.1]:PORT.
# Both processes are in $pids; sshd writes its messages to $work/sshd.log.
start_ssh_server() {
  export SSH_AUTH_SOCK=$work/agent.sock
  ssh-keygen -q -t ed25519 -N '' -f "$work/client_key"
  ssh-agent -D -a "$SSH_AUTH_SOCK" >/dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do [ -S "$SSH_AUTH_SOCK" ] && break; sleep 0.05; done
  ssh-add -q "$work/client_key"

  if ! id git >/dev/null 2>&1; then
    useradd --system --no-create-home --home-dir /nonexistent --shell /bin/sh --password '*' git
  fi
  usermod --password '*' --shell /bin/sh git
  mkdir -p /run/sshd
  ssh-keygen -q -t ed25519 -N '' -C '' -f "$work/host_key"
  echo "environment=\"GIT_CONFIG_COUNT=1\",environment=\"GIT_CONFIG_KEY_0=safe.directory\",environment=\"GIT_CONFIG_VALUE_0=*\" $(cat "$work/client_key.pub")" >"$work/authorized_keys"
  chmod 644 "$work/authorized_keys"
  ssh_port=$(free_port)
  {
    cat <<CONF
Port $ssh_port
ListenAddress 127.0.0.1
HostKey $work/host_key
PidFile none
UsePAM no
StrictModes no
AuthorizedKeysFile $work/authorized_keys
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin no
AllowUsers git
PermitUserEnvironment GIT_CONFIG_*
CONF
    local line
    for line in "$@"; do echo "$line"; done
  } >"$work/sshd_config"
  /usr/sbin/sshd -D -e -f "$work/sshd_config" 2>"$work/sshd.log" &
  pids+=($!)
  wait_port "$ssh_port"

  home=$work/home
  mkdir -p "$home/.ssh"
  echo "[127.0.0.1]:$ssh_port $(cut -d' ' -f1,2 "$work/host_key.pub")" >"$home/.ssh/known_hosts"
  export HOME=$home
}
