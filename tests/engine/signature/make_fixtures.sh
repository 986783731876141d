#!/usr/bin/env bash
# Makes the publisher-check fixtures with the openssl command, in the folder
# given: a test root and an intermediate authority with their CRLs, signer
# certificates (the maker twice, a stranger, a revoked one, one for e-mail
# only, one under an untrusted root), a program with a product-name note
# (added with objcopy) and detached CMS signatures of it.
#   make_fixtures.sh DIR NOTE_FILE [AUTHORITY_CN MAKER_ORGANISATION]
# The authority's name and the maker's organisation default to the test maker's; a test that
# runs a program whose own check expects the built-in maker gives that maker's.
set -euo pipefail
dir=$1
note=$2
authority_cn=${3:-Test Code Signing 1}
maker_org=${4:-CALDRITH TEST LTD}
cd "$dir"
# The ca database named in the configuration; each authority sets its own.
export CA_DIR="$PWD"

cat > ca.cnf <<'CNF'
[ca]
default_ca = ca_section
[ca_section]
database = $ENV::CA_DIR/index.txt
new_certs_dir = $ENV::CA_DIR
serial = $ENV::CA_DIR/serial
crlnumber = $ENV::CA_DIR/crlnumber
default_md = sha256
default_crl_days = 30
policy = anything
[anything]
commonName = optional
[req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[root]
basicConstraints = critical, CA:true
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[intermediate]
basicConstraints = critical, CA:true, pathlen:0
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[code]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[email]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature
extendedKeyUsage = emailProtection
authorityKeyIdentifier = keyid
CNF

key() { openssl ecparam -name prime256v1 -genkey -noout -out "$1.key"; }

# An authority with its own ca database, so it can revoke and issue CRLs.
authority() {  # name subject [issuer]
  local name=$1 subject=$2 issuer=${3:-}
  mkdir -p "$name.db"
  : > "$name.db/index.txt"
  echo 01 > "$name.db/crlnumber"
  key "$name"
  if [ -z "$issuer" ]; then
    openssl req -new -x509 -config ca.cnf -key "$name.key" -subj "$subject" -days 30 -sha256 \
      -extensions root -out "$name.pem"
  else
    openssl req -new -config ca.cnf -key "$name.key" -subj "$subject" -out "$name.csr"
    openssl x509 -req -in "$name.csr" -CA "$issuer.pem" -CAkey "$issuer.key" -CAcreateserial -days 30 -sha256 \
      -extfile ca.cnf -extensions intermediate -out "$name.pem"
    record "$issuer" "$name"
  fi
}

# Enters an issued certificate into its authority's database (for revocation).
record() {  # authority cert
  local serial subject end
  serial=$(openssl x509 -in "$2.pem" -noout -serial | cut -d= -f2)
  subject=$(openssl x509 -in "$2.pem" -noout -subject -nameopt compat | sed 's/^subject=//')
  end=$(openssl x509 -in "$2.pem" -noout -enddate | cut -d= -f2)
  end=$(date -u -d "$end" +%y%m%d%H%M%SZ)
  printf 'V\t%s\t\t%s\tunknown\t%s\n' "$end" "$serial" "$subject" >> "$1.db/index.txt"
}

signer() {  # name subject issuer extensions
  key "$1"
  openssl req -new -config ca.cnf -key "$1.key" -subj "$2" -out "$1.csr"
  openssl x509 -req -in "$1.csr" -CA "$3.pem" -CAkey "$3.key" -CAcreateserial -days 30 -sha256 \
    -extfile ca.cnf -extensions "$4" -out "$1.pem"
  record "$3" "$1"
}

crl() {  # authority
  CA_DIR="$PWD/$1.db" openssl ca -config ca.cnf -gencrl -keyfile "$1.key" -cert "$1.pem" -out "$1.crl" 2> /dev/null
}

authority root "/CN=Velmora Test Root"
authority inter "/CN=$authority_cn" root
signer maker "/O=$maker_org/C=GB/CN=Caldrith" inter code
signer maker2 "/O=$maker_org/C=GB/CN=Caldrith second" inter code
signer stranger "/O=OTHER TEST LTD/C=GB/CN=Other" inter code
signer revoked "/O=$maker_org/C=GB/CN=Caldrith revoked" inter code
signer email "/O=$maker_org/C=GB/CN=Caldrith mail" inter email
authority rogue_root "/CN=Velmora Test Root"
authority rogue_inter "/CN=$authority_cn" rogue_root
signer rogue "/O=$maker_org/C=GB/CN=Caldrith" rogue_inter code

CA_DIR="$PWD/inter.db" openssl ca -config ca.cnf -revoke revoked.pem -keyfile inter.key -cert inter.pem 2> /dev/null
crl root
crl inter

# The program: a copy of a real ELF program with the product-name note.
cp /usr/bin/true program
objcopy --add-section .note.velmora="$note" --set-section-flags .note.velmora=noload,readonly program

sign() {  # signer output [extra options]
  local who=$1 out=$2
  shift 2
  openssl cms -sign -binary -md sha256 -in program -signer "$who.pem" -inkey "$who.key" -certfile inter.pem \
    -outform DER -out "$out" "$@"
}
sign maker program.p7s
sign maker2 maker2.p7s
sign stranger stranger.p7s
sign revoked revoked.p7s
sign email email.p7s
sign maker nocerts.p7s -nocerts
openssl cms -sign -binary -md sha256 -in program -signer rogue.pem -inkey rogue.key -certfile rogue_inter.pem \
  -outform DER -out rogue.p7s

for c in maker maker2; do
  openssl x509 -in "$c.pem" -noout -fingerprint -sha1 | cut -d= -f2 | tr -d : > "$c.sha1"
done
