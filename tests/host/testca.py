"""A test CA that no system store knows, and a server certificate for 127.0.0.1 signed by it."""
import os
import subprocess


def make_test_ca(work, dns=None):
    """Writes ca.pem, srv.pem and srv.key into work; returns their paths. dns: a host name the certificate also
    names (some clients match 127.0.0.1 only against names)."""
    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, cwd=work, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
            "-subj", "/CN=Tagarel test CA")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "srv.key", "-out", "srv.csr", "-subj", "/CN=127.0.0.1")
    with open(os.path.join(work, "ext.cnf"), "w") as f:
        names = "IP:127.0.0.1" + (f",DNS:{dns}" if dns else "")
        f.write(f"subjectAltName={names}\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", "srv.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out",
            "srv.pem", "-days", "2", "-extfile", "ext.cnf")
    return tuple(os.path.join(work, name) for name in ("ca.pem", "srv.pem", "srv.key"))
