// ---------------------------------------------------------------------------
// Player and preview
// ---------------------------------------------------------------------------

const AUDIO_EXT = /\.(mp3|m4a|aac|wav|flac|ogg|opus)$/i;
const VOLUME_KEY = 'kqz.volume';

function showPlayer(title, media, footer, extraClass) {
  $('#playTitle').textContent = title ? String(title) : 'Player';
  const body = $('#playBody');
  body.className = 'play-body' + (extraClass ? ' ' + extraClass : '');
  fill(body, media);
  fill($('#playFoot'), footer);
  $('#playOverlay').hidden = false;
}

function closePlayer() {
  const overlay = $('#playOverlay');
  if (overlay.hidden) return;
  fill($('#playBody'));
  $('#playBody').className = 'play-body';
  overlay.hidden = true;
}

function keepVolume(media) {
  try {
    const raw = localStorage.getItem(VOLUME_KEY);
    const v = raw === null || raw.trim() === '' ? NaN : Number(raw);
    if (v >= 0 && v <= 1) media.volume = v;
  } catch (e) {
    // No storage: the element keeps its own volume.
  }
  media.addEventListener('volumechange', () => {
    try {
      localStorage.setItem(VOLUME_KEY, String(media.volume));
    } catch (e) {
      // Not remembered this time.
    }
  });
}

function playJob(job) {
  call('play_file', {
    id: job.id
  }).then((path) => startPlayback(job, String(path)), (e) => toast(e, {err: true}));
}

function startPlayback(job, path) {
  let src;
  try {
    src = convertFileSrc(path);
  } catch (e) {
    toast(errorText(e), {err: true});
    return;
  }
  const audio = AUDIO_EXT.test(path);
  const fallback =
      el('button', {
        class: 'btn btn-ghost',
        on: {
          click: () => {
            closePlayer();
            showError(call('open_file', {id: job.id}));
          }
        }
      },
         icon('external'), 'Default player');
  const media =
      el(audio ? 'audio' : 'video', {controls: true, autoplay: true, playsinline: !audio});
  // An element already replaced or closed must not draw over the next one.
  const failed = () => {
    if (!media.isConnected) return;
    fill(
        $('#playBody'),
        el('div', {class: 'play-err'}, icon('alert'),
           el('p', null, el('b', {text: 'This file\'s format can\'t play inside ZORV.'})),
           el('button', {class: 'btn btn-primary', on: {click: () => fallback.click()}},
              icon('play'), 'Play in your default player')));
  };
  media.addEventListener('error', failed);
  if (!audio && job.kind !== 'audio') {
    // Some files play their sound but show no picture and report no error.
    // On a busy machine the web view can announce the metadata before it
    // has listed the file's streams, and it reports no picture size until
    // it has: the picture is missing only once the streams are listed
    // with sound and without a video.
    const noPicture = () => {
      if (media.videoWidth > 0 || media.videoTracks.length > 0) return;
      if (media.audioTracks.length === 0) return;
      media.pause();
      failed();
    };
    media.addEventListener('loadedmetadata', noPicture);
    media.audioTracks.addEventListener('addtrack', noPicture);
  }
  keepVolume(media);
  media.src = src;

  const shown = audio ?
      el('div', {class: 'play-audio'},
         job.thumbnail ?
             el('img',
                {class: 'cover', alt: '', referrerpolicy: 'no-referrer', src: job.thumbnail}) :
             icon('music'),
         media) :
      media;
  const footer = [
    el('div', {class: 'grow'}, icon(audio ? 'music' : 'video'),
       el('span', {text: baseName(path), title: path})),
    fallback,
    el('button',
       {class: 'btn btn-ghost', on: {click: () => showError(call('open_folder', {id: job.id}))}},
       icon('folder'), 'Folder'),
    canConvert(job) ? el('button', {
      class: 'btn btn-ghost',
      on: {
        click: () => {
          closePlayer();
          openConvert({
            id: job.id,
            path: job.file,
            title: job.title,
            thumbnail: job.thumbnail,
            duration: job.duration
          });
        }
      }
    },
                         icon('convert'), 'Convert') :
                      null,
  ];
  showPlayer(job.title, shown, footer, '');
}

const YT_LINK = /(?:^|[/.])(?:youtube\.com\/(?:watch\?v=|shorts\/)|youtu\.be\/)([A-Za-z0-9_-]{6,})/;
const SC_LINK = /soundcloud\.com\//i;
const SC_PLAYER = 'https://w.soundcloud.com/player/';

function embedUrl(item) {
  const link = String((item && item.url) || '');
  const yt = YT_LINK.exec(link);
  if (yt)
    return 'https://www.youtube-nocookie.com/embed/' + yt[1] + '?autoplay=1&rel=0&modestbranding=1';
  if (SC_LINK.test(link))
    return SC_PLAYER + '?url=' + encodeURIComponent(link) +
        '&auto_play=true&visual=true&show_comments=false';
  return null;
}

function previewResult(item) {
  const link = String((item && item.url) || '');
  const address = embedUrl(item);
  if (!address) {
    showError(call('open_url', {url: link}));
    return;
  }
  const sc = address.startsWith(SC_PLAYER);
  const frame = el('iframe', {
    src: address,
    allow: 'autoplay; encrypted-media; picture-in-picture; fullscreen',
    // No allow-top-navigation: an embedded player never replaces the app's page.
    sandbox: 'allow-scripts allow-same-origin allow-presentation',
    allowfullscreen: true,
    referrerpolicy: 'strict-origin-when-cross-origin',
  });
  const afmt = String(defaults().afmt || 'mp3').toUpperCase();
  const quick = el('button', {class: 'btn btn-ghost'}, icon('music'), afmt);
  quick.addEventListener('click', () => quickAudio(item, quick));
  const footer = [
    el('div', {
      class: 'grow',
      text: 'Doesn\'t start? Some videos can only be watched on ' +
          (sc ? 'SoundCloud' : 'YouTube') + '.'
    }),
    el('button',
       {class: 'btn btn-ghost', on: {click: () => showError(call('open_url', {url: link}))}},
       icon('external'), 'Open on site'),
    quick,
    el('button', {
      class: 'btn btn-primary',
      on: {
        click: () => {
          closePlayer();
          openAdd({url: link});
        }
      }
    },
       icon('download'), 'Download'),
  ];
  showPlayer(item && item.title, frame, footer, sc ? 'sc' : '');
}
