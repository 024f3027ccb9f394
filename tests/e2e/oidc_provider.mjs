// An OAuth 2.0 / OpenID Connect provider on 127.0.0.1 (npm's oidc-provider 8.x), for the sign-in
// runs: a public native client "larkpost" for the loopback redirect and the device grant, a
// confidential client "smtp-server" that introspects tokens, short access-token lifetimes and
// refresh-token rotation. Usage: node oidc_provider.mjs ACCESS_TOKEN_SECONDS
// Prints one JSON line {"event":"listening","port":N} once it serves.
import http from 'node:http';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const nodeDir = process.env.LARKPOST_NODE_DIR;
const { default: Provider } = await import(
    pathToFileURL(path.join(nodeDir, 'node_modules', 'oidc-provider', 'lib', 'index.js')).href);

const accessSeconds = Number(process.argv[2] || 60);
const server = http.createServer();
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const issuer = `http://127.0.0.1:${server.address().port}`;

const provider = new Provider(issuer, {
    clients: [
        {
            client_id: 'larkpost',
            application_type: 'native',
            token_endpoint_auth_method: 'none',
            redirect_uris: ['http://127.0.0.1/'],
            grant_types: ['authorization_code', 'refresh_token',
                'urn:ietf:params:oauth:grant-type:device_code'],
            response_types: ['code'],
        },
        {
            client_id: 'smtp-server',
            client_secret: 'smtp-server-secret',
            redirect_uris: [],
            grant_types: [],
            response_types: [],
        },
    ],
    scopes: ['openid', 'offline_access', 'smtp'],
    features: {
        devInteractions: { enabled: true },
        deviceFlow: { enabled: true },
        introspection: { enabled: true },
        revocation: { enabled: true },
    },
    pkce: { required: () => true },
    ttl: { AccessToken: accessSeconds, RefreshToken: 3600, DeviceCode: 300, Grant: 3600,
           Interaction: 600, Session: 3600, IdToken: 3600, AuthorizationCode: 60 },
    issueRefreshToken: async (ctx, client, code) =>
        client.grantTypeAllowed('refresh_token') && code.scopes.has('offline_access'),
    rotateRefreshToken: true,
    cookies: { keys: ['larkpost-test-cookie-key'] },
});
provider.proxy = false;
server.on('request', provider.callback());
process.stdout.write(JSON.stringify({ event: 'listening', port: server.address().port }) + '\n');
process.on('SIGTERM', () => server.close(() => process.exit(0)));
