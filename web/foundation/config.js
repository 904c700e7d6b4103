// Deployment settings (CONFIG), the chat models, the page-wide state and the model chosen at load.
// The quoted @…@ values are filled in by scripts/build-web.mjs from the build settings.
/* exported CONFIG, FAVICON_HOST, configured, getModel, sb, user, profile, conversations, currentId, messages,
   sending, loadingConv, lastFailed, imageMode, imgPending, retryImagePrompt, pendingFiles, readingFiles,
   attPreviews, attData, modelId */

const CONFIG = {
  PHONE_ENABLED: true,
  SUPABASE_URL: '@SUPABASE_URL@',
  SUPABASE_ANON_KEY: '@SUPABASE_ANON_KEY@',
  MODELS: [
    {
      id: 'ardil-1.5',
      name: 'Ardil 1.5',
      description: 'Modelo de texto de Ardil Group',
      endpoint: '@CHAT_ENDPOINT@',
      sendAuthToken: false,
    },
    {
      id: 'sarn-ai',
      name: 'Sarn AI',
      description: 'Modelos en Colab',
      endpoint: '',
      sendAuthToken: false,
    },
  ],
  DEFAULT_MODEL: 'ardil-1.5',
  HISTORY_LIMIT: 20,
  REQUEST_TIMEOUT_MS: 90000,
  IMAGE_ENDPOINT: '@IMAGE_ENDPOINT@',
  IMAGE_TIMEOUT_MS: 120000,
  IMAGE_PROMPT_MAX: 1000,
  IMAGE_ENABLED: false,
  FILE_MAX: 4,
  FILE_MAX_BYTES: 5 * 1024 * 1024,
  FILE_TEXT_MAX_CHARS: 30000,
};

// Origin of the favicon service used for source links ("/s2/favicons?domain=…&sz=…").
const FAVICON_HOST = '@FAVICON_HOST@';

// False while the two service values are still the placeholders of an unfilled configuration.
const configured = !CONFIG.SUPABASE_URL.includes('TU-PROYECTO') && !CONFIG.SUPABASE_ANON_KEY.startsWith('TU_');

let sb = null;
let user = null;
let profile = null;
let conversations = [];
let currentId = null;
let messages = [];
let sending = false;
let loadingConv = false;
let lastFailed = false;
let imageMode = false;
let imgPending = false;
let retryImagePrompt = null;
let pendingFiles = [];
let readingFiles = 0;
const attPreviews = new Map();
const attData = new Map();
let modelId = CONFIG.DEFAULT_MODEL;

function getModel() {
  return CONFIG.MODELS.find((m) => m.id === modelId) || CONFIG.MODELS[0];
}
