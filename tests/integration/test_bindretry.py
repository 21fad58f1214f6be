"""Binding a port that is in use: two more attempts, 30 seconds apart, then
the fatal bind error. Slow (a minute), so it has a file of its own."""
import socket
import time

from conftest import Daemon, daemon_conf, quiet_port, request

RETRY = ("Address is already in use. This is common when restarting the query server after "
         "handling connections. Trying again in 30 seconds...")


def test_bind_retries_then_gives_up_or_binds_once_the_port_is_free():
    # Two daemons side by side: one whose port stays taken, and one whose port
    # is set free during the first wait.
    taken = socket.socket()
    taken.bind(("127.0.0.1", 0))
    taken.listen(1)
    # The port set free must stay free for the daemon: one that no other test
    # or outgoing connection can be handed meanwhile.
    freed = socket.socket()
    freed.bind(("127.0.0.1", quiet_port()))
    freed.listen(1)
    text_taken, port_taken = daemon_conf(port=taken.getsockname()[1])
    text_freed, port_freed = daemon_conf(port=freed.getsockname()[1])
    try:
        with Daemon(text_taken) as gives_up, Daemon(text_freed) as binds:
            gives_up.wait_line(RETRY)
            binds.wait_line(RETRY)
            first_retry = time.time()
            freed.close()

            binds.wait_running(timeout=40)
            bound = time.time()
            assert binds.log()[3:] == [
                "Using conf file: " + binds.conf_path, "Obtaining server socket...",
                "Binding server socket...", RETRY, "Binding server socket...",
                "Changing to asynchronous mode...", "Opening server...",
                "Server is running on 127.0.0.1:%d." % port_freed]
            assert request(port_freed, b"xml").startswith(b'<?xml version="1.0" encoding="UTF-8" ?>')

            assert gives_up.wait_exit(timeout=45) == 1
            ended = time.time()
            assert gives_up.log() == [
                "", "skarvell version 1.2.0", "",
                "Using conf file: " + gives_up.conf_path, "Obtaining server socket...",
                "Binding server socket...", RETRY, "Binding server socket...", RETRY,
                "Binding server socket...",
                '(ServerController) Fatal error encountered: "Cannot bind to server socket. '
                'Socket error: (98): "Address already in use "".',
                "Shutting down..."]
        print("bound after %.1f s, gave up after %.1f s (from the first retry line)"
              % (bound - first_retry, ended - first_retry))
        assert 28.5 <= bound - first_retry <= 32
        assert 58 <= ended - first_retry <= 63
    finally:
        taken.close()
        freed.close()
