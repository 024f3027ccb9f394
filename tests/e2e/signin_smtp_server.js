// An SMTP server on 127.0.0.1 for the sign-in runs (npm's smtp-server): it checks OAuth 2.0
// access tokens with the provider's introspection endpoint (RFC 7662), through OAUTHBEARER
// (RFC 7628, added here: smtp-server has XOAUTH2 only) or XOAUTH2, and passwords for PLAIN and
// LOGIN. Usage: node signin_smtp_server.js INTROSPECTION_URL METHODS PASSWORD
// METHODS is a comma list (OAUTHBEARER,XOAUTH2). Prints one JSON line per event: listening,
// connect, auth, message.
'use strict';
const { SMTPServer } = require('smtp-server');
const saslModule = require('smtp-server/lib/sasl');
const SASL = saslModule.default || saslModule;

const [introspection, methods, password] = process.argv.slice(2);
const report = (event) => process.stdout.write(JSON.stringify(event) + '\n');

async function introspect(token) {
    const response = await fetch(introspection, {
        method: 'POST',
        headers: {
            'content-type': 'application/x-www-form-urlencoded',
            authorization: 'Basic ' + Buffer.from('smtp-server:smtp-server-secret').toString('base64'),
        },
        body: new URLSearchParams({ token }).toString(),
    });
    return response.json();
}

// RFC 7628, 3.1: gs2-header ^A host=... ^A port=... ^A auth=Bearer <token> ^A ^A
function oauthBearer(raw, callback) {
    const fields = Buffer.from(raw || '', 'base64').toString().split('\x01');
    const gs2 = /(?:^|,)a=([^,]*)/.exec(fields[0] || '');
    const username = gs2 ? gs2[1].replace(/=2C/g, ',').replace(/=3D/g, '=') : '';
    let accessToken = '';
    for (const field of fields.slice(1)) {
        if (!field.startsWith('auth=')) continue;
        const words = field.slice(5).split(/\s+/);
        if (words.shift().toLowerCase() === 'bearer') accessToken = words.join(' ');
    }
    this._server.onAuth({ method: 'OAUTHBEARER', username, accessToken }, this.session, (err, response) => {
        if (err) {
            this.send(535, err.message);
            return callback();
        }
        if (!response || !response.user) {
            // The client must end the exchange with a single ^A (RFC 7628, 3.2.3).
            this._nextHandler = (line, done) => {
                report({ event: 'error-answer', line: line.toString() });
                this.send(535, '5.7.8 Authentication credentials invalid');
                done();
            };
            this.send(334, Buffer.from(JSON.stringify((response && response.data) || {})).toString('base64'));
            return callback();
        }
        this.session.user = response.user;
        this.session.transmissionType = this._transmissionType();
        this.send(235, 'Authentication successful');
        callback();
    });
}

SASL.SASL_OAUTHBEARER = function (args, callback) {
    if (!args.length) {
        this._nextHandler = (line, done) => oauthBearer.call(this, line.toString(), done);
        this.send(334);
        return callback();
    }
    oauthBearer.call(this, args[0], callback);
};

const server = new SMTPServer({
    authMethods: methods.split(','),
    allowInsecureAuth: true,
    disabledCommands: ['STARTTLS'],
    disableReverseLookup: true,
    logger: false,
    onConnect(session, callback) {
        report({ event: 'connect' });
        callback();
    },
    onAuth(auth, session, callback) {
        if (auth.method === 'PLAIN' || auth.method === 'LOGIN') {
            const ok = auth.password === password;
            report({ event: 'auth', method: auth.method, user: auth.username, ok });
            return ok ? callback(null, { user: auth.username }) : callback(new Error('Invalid password'));
        }
        introspect(auth.accessToken).then((answer) => {
            const ok = answer.active === true && answer.sub === auth.username;
            report({ event: 'auth', method: auth.method, user: auth.username, ok, token: auth.accessToken });
            if (ok) return callback(null, { user: auth.username });
            return callback(null, { data: { status: '401', schemes: 'bearer', scope: 'smtp' } });
        }, (error) => callback(error));
    },
    onData(stream, session, callback) {
        const chunks = [];
        stream.on('data', (chunk) => chunks.push(chunk));
        stream.on('end', () => {
            report({ event: 'message', user: session.user, data: Buffer.concat(chunks).toString('utf8') });
            callback();
        });
    },
});

server.listen(0, '127.0.0.1', () => report({ event: 'listening', port: server.server.address().port }));
process.on('SIGTERM', () => server.close(() => process.exit(0)));
