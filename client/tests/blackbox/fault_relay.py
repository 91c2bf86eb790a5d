"""A TCP relay in front of the development backend that can misbehave on request.

The client asks its backend at fixed addresses (127.0.0.1:18443 and :18080 in the dev
build). A FaultRelay listens on one of them and passes every connection on to the real
backend listening elsewhere, byte for byte (TLS included: it never looks inside). On
request it instead
  - refuses: it stops listening, so connections are refused as by a stopped server;
  - holds: requests reach the backend, but each piece of its reply is passed back only
    HOLD seconds after it arrived (longer than the client's time limits);
  - answers junk: it answers every request itself, as a server that lost its mind would:
    status 200 and a body of garbage (over TLS with the backend's own certificate on an
    HTTPS port, so the client's reply handling, not the handshake, meets it);
  - holds the connections of one process (say ss-server, which carries the core's traffic)
    without passing anything, and reports that one arrived.
A change of behaviour ends every connection that is open, so the next request meets it.
"""

import os
import selectors
import socket
import ssl
import threading
import time

PASS = "pass"
REFUSE = "refuse"
HOLD = "hold"
JUNK = "junk"

# Bytes no service sends: half a JSON object, control bytes, invalid UTF-8.
JUNK_BODY = b'{"code":"ok","body":[\x00\xff\xfe<<garbage>>\x1b[2J' + bytes(range(128, 256)) + b"}}]"


def _socket_inode(local_port, remote_port):
    """The inode of the IPv4 socket 127.0.0.1:LOCAL_PORT -> REMOTE_PORT, or None."""
    try:
        with open("/proc/net/tcp") as table:
            next(table)
            for line in table:
                fields = line.split()
                local, remote = fields[1], fields[2]
                if int(local.split(":")[1], 16) == local_port and int(remote.split(":")[1], 16) == remote_port:
                    return fields[9]
    except (OSError, IndexError, ValueError):
        pass
    return None


def connection_is_from(conn, listen_port, pid):
    """Whether the peer of the accepted CONN (on LISTEN_PORT) is a socket of process PID."""
    inode = _socket_inode(conn.getpeername()[1], listen_port)
    if inode is None:
        return False
    wanted = f"socket:[{inode}]"
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                if os.readlink(f"/proc/{pid}/fd/{fd}") == wanted:
                    return True
            except OSError:
                continue
    except OSError:
        pass
    return False


class FaultRelay:
    def __init__(self, listen_port, upstream_port, tls_files=None, hold_seconds=15.0):
        """TLS_FILES: (certificate, key) of the backend when LISTEN_PORT is its HTTPS port."""
        self.listen_port = listen_port
        self.upstream_port = upstream_port
        self.hold_seconds = hold_seconds
        self._tls = None
        if tls_files:
            self._tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self._tls.load_cert_chain(*tls_files)
        self._mode = PASS
        self._held_pid = None
        self.held_arrived = threading.Event()
        self._lock = threading.Lock()
        self._open = set()  # sockets of live connections, closed on a change
        self._listener = None
        self._stopping = False
        self._thread = None

    # ---- control ---------------------------------------------------------------------

    def start(self):
        self._listen()
        return self

    def set_mode(self, mode, held_pid=None):
        """MODE for connections from now on; HELD_PID: hold the connections of that process
        (PASS otherwise). Every open connection ends."""
        with self._lock:
            self._mode = mode
            self._held_pid = held_pid
            self.held_arrived.clear()
            doomed = list(self._open)
            self._open.clear()
        for sock in doomed:
            _close(sock)
        if mode == REFUSE:
            self._stop_listening()
        elif self._listener is None:
            self._listen()

    def stop(self):
        self._stopping = True
        self.set_mode(REFUSE)

    # ---- listening -------------------------------------------------------------------

    def _listen(self):
        listener = socket.socket()
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", self.listen_port))
        listener.listen(64)
        listener.settimeout(0.1)
        self._listener = listener
        self._thread = threading.Thread(target=self._accept_loop, args=(listener,), daemon=True)
        self._thread.start()

    def _stop_listening(self):
        listener, thread = self._listener, self._thread
        self._listener = self._thread = None
        if listener is None:
            return
        # The accept loop notices within its 0.1 s timeout and closes the socket itself, so
        # the port is refused from then on.
        thread.join(timeout=5)

    def _accept_loop(self, listener):
        try:
            while self._listener is listener:
                try:
                    conn, _ = listener.accept()
                except socket.timeout:
                    continue
                except OSError:
                    break
                with self._lock:
                    mode, held_pid = self._mode, self._held_pid
                    self._open.add(conn)
                threading.Thread(target=self._serve, args=(conn, mode, held_pid), daemon=True).start()
        finally:
            listener.close()

    # ---- one connection --------------------------------------------------------------

    def _serve(self, conn, mode, held_pid):
        try:
            if held_pid is not None and connection_is_from(conn, self.listen_port, held_pid):
                self.held_arrived.set()
                _drain_until_closed(conn)
            elif mode == JUNK:
                self._answer_junk(conn)
            else:
                self._relay(conn, self.hold_seconds if mode == HOLD else 0.0)
        except (OSError, ssl.SSLError):
            pass
        finally:
            with self._lock:
                self._open.discard(conn)
            _close(conn)

    def _answer_junk(self, conn):
        conn.settimeout(5)
        stream = conn
        if self._tls:
            stream = self._tls.wrap_socket(conn, server_side=True)
            with self._lock:
                self._open.add(stream)
        try:
            request = b""
            while b"\r\n\r\n" not in request and len(request) < 65536:
                chunk = stream.recv(4096)
                if not chunk:
                    return
                request += chunk
            stream.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
                           b"Content-Length: " + str(len(JUNK_BODY)).encode() + b"\r\n\r\n" + JUNK_BODY)
        finally:
            with self._lock:
                self._open.discard(stream)
            _close(stream)

    def _relay(self, conn, hold):
        """Passes bytes both ways; what the backend sends (its end included) reaches the
        client HOLD seconds after it arrived."""
        upstream = socket.create_connection(("127.0.0.1", self.upstream_port), timeout=5)
        with self._lock:
            self._open.add(upstream)
        try:
            conn.setblocking(False)
            upstream.setblocking(False)
            pending = []  # (due, bytes) of the reply, passed on when due; b"" is its end
            upstream_open = True
            with selectors.DefaultSelector() as selector:
                selector.register(conn, selectors.EVENT_READ, upstream)
                selector.register(upstream, selectors.EVENT_READ, conn)
                while True:
                    now = time.monotonic()
                    while pending and pending[0][0] <= now:
                        data = pending.pop(0)[1]
                        if not data:
                            return
                        _send(conn, data)
                    timeout = max(0.0, pending[0][0] - now) if pending else 1.0
                    for key, _ in selector.select(timeout):
                        data = key.fileobj.recv(65536)
                        if key.fileobj is upstream:
                            if not data:
                                selector.unregister(upstream)
                                upstream_open = False
                            if hold > 0:
                                pending.append((time.monotonic() + hold, data))
                                continue
                        if not data:
                            return
                        if key.fileobj is upstream or upstream_open:
                            _send(key.data, data)
        finally:
            with self._lock:
                self._open.discard(upstream)
            _close(upstream)


def _send(sock, data):
    sock.setblocking(True)
    try:
        sock.sendall(data)
    finally:
        sock.setblocking(False)


def _drain_until_closed(conn):
    """Reads and drops what CONN sends until it closes (or is closed by a change)."""
    conn.settimeout(None)
    while conn.recv(65536):
        pass


def _close(sock):
    try:
        sock.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    sock.close()
