#!/usr/bin/env bash
# TLS: X.509 credentials made with certtool (a CA, the server's certificate
# and key, a client certificate) and pre-shared keys made with psktool.
# Clients with the right credentials read the disk; a plain client, a
# client with another CA and one with an unknown key are refused, and a
# TLS server takes nothing but STARTTLS before the upgrade.
source "$(dirname "$0")/serve_lib.sh" "$1"

make_raw "$T/raw.img"
make_cow_from_raw "$T/raw.img" "$T/d.cow"

# X.509: the server's directory as QEMU lays it out, and a client's.
pki=$T/pki
mkdir -p "$pki/server" "$pki/client" "$pki/other"
make_ca() {  # make_ca DIR NAME
  certtool --generate-privkey --outfile "$1/ca-key.pem" 2>/dev/null
  printf 'cn = %s\nca\ncert_signing_key\nexpiration_days = 30\n' "$2" >"$1/ca.info"
  certtool --generate-self-signed --load-privkey "$1/ca-key.pem" --template "$1/ca.info" \
    --outfile "$1/ca-cert.pem" 2>/dev/null
}
make_cert() {  # make_cert CADIR OUTDIR PREFIX ROLE
  certtool --generate-privkey --outfile "$2/$3-key.pem" 2>/dev/null
  printf 'cn = localhost\ndns_name = localhost\nip_address = 127.0.0.1\n%s\nencryption_key\nsigning_key\nexpiration_days = 30\n' \
    "$4" >"$2/$3.info"
  certtool --generate-certificate --load-ca-certificate "$1/ca-cert.pem" --load-ca-privkey "$1/ca-key.pem" \
    --load-privkey "$2/$3-key.pem" --template "$2/$3.info" --outfile "$2/$3-cert.pem" 2>/dev/null
}
make_ca "$pki" "Test CA"
make_ca "$pki/other" "Other CA"
make_cert "$pki" "$pki/server" server tls_www_server
cp "$pki/ca-cert.pem" "$pki/server/"
make_cert "$pki" "$pki/client" client tls_www_client
cp "$pki/ca-cert.pem" "$pki/client/"
# A client whose certificate another CA signed.
mkdir -p "$pki/stranger"
make_cert "$pki/other" "$pki/stranger" client tls_www_client
cp "$pki/ca-cert.pem" "$pki/stranger/"

serve_start -v -r --persistent --shared 4 --tls-creds "$pki/server" --socket "$T/x" "$T/d.cow" 2>"$T/x.log"
nbdcopy "nbds+unix:///?socket=$T/x&tls-certificates=$pki/client" "$T/x.raw"
check "the disk read over X.509 TLS is the raw image" cmp "$T/raw.img" "$T/x.raw"
check "nbdinfo says TLS" bash -c "nbdinfo 'nbds+unix:///?socket=$T/x&tls-certificates=$pki/client' | grep -q 'with TLS'"
! nbdinfo "nbd+unix:///?socket=$T/x" >/dev/null 2>&1 || fail "a plain client reads a TLS server"
! nbdinfo "nbds+unix:///?socket=$T/x&tls-certificates=$pki/stranger" >/dev/null 2>&1 ||
  fail "a client whose certificate another CA signed reads the server"
kill "$SERVER_PID"
serve_wait_end
# -v: one line per client served, with TLS; per client refused, with the
# reason (a failed TLS handshake says why).
{
  for _ in 1 2 3 4 5; do echo 'pelnix-disk: client on a UNIX socket connected to export "" over TLS'; done
  echo 'pelnix-disk: client on a UNIX socket refused: it did not start TLS'
  echo 'pelnix-disk: client on a UNIX socket refused: the TLS handshake failed: TLS handshake failed: Certificate is required.'
} >"$T/x.want"
check "-v logs each client: $(cat "$T/x.log")" cmp -s "$T/x.want" "$T/x.log"

# PSK.
psktool -u alice -p "$T/keys.psk" >/dev/null
psktool -u mallory -p "$T/other.psk" >/dev/null
serve_start -r --persistent --shared 4 --tls-psk "$T/keys.psk" --socket "$T/p" "$T/d.cow"
nbdcopy "nbds+unix://alice@/?socket=$T/p&tls-psk-file=$T/keys.psk" "$T/p.raw"
check "the disk read over PSK TLS is the raw image" cmp "$T/raw.img" "$T/p.raw"
! nbdinfo "nbds+unix://mallory@/?socket=$T/p&tls-psk-file=$T/other.psk" >/dev/null 2>&1 ||
  fail "an unknown key reads the server"
! nbdinfo "nbd+unix:///?socket=$T/p" >/dev/null 2>&1 || fail "a plain client reads a PSK server"

# Before the upgrade every option but STARTTLS is refused with TLS_REQD,
# and an export name ends the connection.
/usr/bin/python3 "$HERE/raw_client.py" tls-required "$T/p" || fail "options before STARTTLS"
kill "$SERVER_PID"
serve_wait_end

# Credentials that cannot be read end the server before it listens.
out=$("$DISK_BIN" serve --tls-creds "$T/nowhere" --socket "$T/n" "$T/d.cow" 2>&1) && fail "missing credentials served"
check "missing credentials are named: $out" grep -q "$T/nowhere" <<<"$out"
check "no socket is left" test ! -e "$T/n"
echo PASS
