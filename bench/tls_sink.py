#!/usr/bin/env python3
"""An SMTP sink on loopback that offers STARTTLS and throws every message away, reading the data
in large chunks so that the sender, not the sink, is what a bulk benchmark measures (Postfix's
smtp-sink speaks no TLS).

    tls_sink.py PORT CERT KEY

Prints "ready" once it accepts connections. Offers PIPELINING, 8BITMIME and STARTTLS; answers
MAIL, RCPT, RSET and NOOP with 250, DATA with 354 and the end of the data with 250.
"""
import socket
import ssl
import sys
import threading


def serve(conn, context):
    buffered = b""
    secure = False

    def send(text):
        conn.sendall(text.encode() + b"\r\n")

    def read_line():
        nonlocal buffered
        while b"\n" not in buffered:
            chunk = conn.recv(65536)
            if not chunk:
                return None
            buffered += chunk
        line, _, buffered = buffered.partition(b"\n")
        return line.rstrip(b"\r").decode("latin-1")

    def skip_data():
        # The data ends with CR LF . CR LF (the CR LF before it may be the DATA line's own); only
        # the last five bytes seen are kept. The client sends nothing after it before our reply.
        nonlocal buffered
        tail = b"\r\n" + buffered
        buffered = b""
        block = bytearray(1 << 20)
        while not tail.endswith(b"\r\n.\r\n"):
            n = conn.recv_into(block)
            if n == 0:
                return False
            tail = tail[-5:] + bytes(block[max(0, n - 5):n])
        return True

    send("220 sink.test ESMTP")
    while True:
        line = read_line()
        if line is None:
            return
        verb = line.split(" ", 1)[0].upper()
        if verb in ("EHLO", "HELO"):
            lines = ["sink.test", "PIPELINING", "8BITMIME"] + ([] if secure else ["STARTTLS"])
            send("\r\n".join(("250 " if i == len(lines) - 1 else "250-") + t
                             for i, t in enumerate(lines)))
        elif verb == "STARTTLS" and not secure:
            send("220 2.0.0 Ready to start TLS")
            conn = context.wrap_socket(conn, server_side=True)
            buffered = b""
            secure = True
        elif verb == "DATA":
            send("354 go ahead")
            if not skip_data():
                return
            send("250 2.0.0 Ok: discarded")
        elif verb == "QUIT":
            send("221 2.0.0 Bye")
            return
        else:
            send("250 2.0.0 Ok")


def main():
    port, cert, key = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(64)
    print("ready", flush=True)
    while True:
        conn, _ = listener.accept()
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

        def run(c=conn):
            try:
                serve(c, context)
            except (OSError, ssl.SSLError):
                pass
            finally:
                c.close()

        threading.Thread(target=run, daemon=True).start()


if __name__ == "__main__":
    main()
