"""Test-only TLS front for the test HTTP server.

Usage: tls_relay.py CERT KEY BACKEND_PORT

Listens on 127.0.0.1 at an ephemeral port and prints that port on its first
line of standard output. Each connection is served in turn: the TLS handshake
with CERT (the chain, leaf first) and KEY, then a plain TCP connection to
127.0.0.1:BACKEND_PORT, and the bytes relayed both ways until either side
closes. A failed handshake (a client that does not trust the certificate)
prints "handshake failed" and never reaches the backend, so the backend's
record of requests shows exactly what came through TLS.
"""
import selectors
import socket
import ssl
import sys


def relay(tls, backend):
    sel = selectors.DefaultSelector()
    sel.register(tls, selectors.EVENT_READ, backend)
    sel.register(backend, selectors.EVENT_READ, tls)
    while True:
        for key, _ in sel.select():
            try:
                data = key.fileobj.recv(65536)
            except ssl.SSLWantReadError:
                continue
            except OSError:
                data = b""
            if not data:
                return
            key.data.sendall(data)


def main():
    cert, key, backend_port = sys.argv[1], sys.argv[2], int(sys.argv[3])
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    print(listener.getsockname()[1], flush=True)
    while True:
        conn, _ = listener.accept()
        try:
            tls = ctx.wrap_socket(conn, server_side=True)
        except (ssl.SSLError, OSError) as error:
            print("handshake failed:", error, flush=True)
            conn.close()
            continue
        backend = socket.create_connection(("127.0.0.1", backend_port))
        try:
            relay(tls, backend)
        finally:
            backend.close()
            try:
                tls.unwrap()
            except (ssl.SSLError, OSError):
                pass
            tls.close()


if __name__ == "__main__":
    main()
